#pragma once
// Taking copies out of the local store and keeping the catalogue in step:
// a copy deleted by a client or by a limit, a file deleted on its
// instrument, the size of the store, the size limit (the oldest complete
// copies go until the next file fits, never one being written) and the
// age limit, checked once a day per instrument.
//
// Safe to use from any thread; there is no lock of its own.
#include "autoFileDownload/AfdController.h"
#include "autoFileDownload/db.h"
#include "deviceFile.h"

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quorral {

class StoreCatalogue;

// The file is larger than the whole size limit: it is not downloaded.
class FileTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StorageClearing {
public:
    // What the clearing asks of the automatic downloader.
    struct Host {
        AfdSettings settings;
        // Whether a download is writing the row's copy.
        std::function<bool(const File&)> beingWritten;
        // Whether the instrument's latest listing holds the row's file;
        // true when the instrument was not listed yet.
        std::function<bool(const std::string& serial, const File&)> onInstrument;
        // The instrument's files listed anew.
        std::function<std::vector<DeviceFilePtr>(const std::string& serial)> listing;
        // A row changed (its progress event).
        std::function<void(const File&)> changed;
    };

    StorageClearing(StoreCatalogue& catalogue, Host host);

    // Removes the copy (and its unfinished part); the row stays as
    // "deleted" while the instrument holds the file, else it goes.
    void deleteFile(File file, const std::string& serial);
    // The instrument deleted the file: its "deleted" marker goes.
    void forgetDeletedMarker(const std::string& serial, const std::string& path);
    // The bytes of every complete copy.
    long long currentSize();
    // The size limit in bytes while it is on.
    std::optional<long long> sizeLimit() const;
    // Makes room for `file` under `limitBytes`; throws FileTooLarge when
    // even an empty store could not hold it.
    void checkSizeLimit(const DeviceFile& file, const std::string& serial, long long limitBytes);
    // One round of the age limit for the instrument, and the "deleted"
    // markers of files gone from it.
    void oldFileCheck(const std::string& serial);
    // oldFileCheck now and every `period` until `stop`; a failed round is
    // logged once per cause.
    void periodicOldFileCheck(const std::string& serial, std::chrono::milliseconds period, std::stop_token stop);

private:
    StoreCatalogue& catalogue_;
    Host host_;
};

}  // namespace quorral
