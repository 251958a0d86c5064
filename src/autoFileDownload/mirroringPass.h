#pragma once
// The mirroring of one instrument, run by its mirroring thread: it lists the
// instrument (and takes up the files clients asked for), then runs a pass at
// once and every pass pause while automatic download is on and the
// instrument is not excluded. A pass downloads, oldest first, every file of
// the configured types created since the start date (or since the last file
// mirrored) that the store does not hold, plus those whose download failed
// or stopped. It ends when the instrument is gone (Disconnected) or its stop
// token fires; every other failure is logged once per cause and the next
// pass follows.
#include "FolderParser.h"
#include "autoFileDownload/AfdController.h"
#include "deviceFile.h"
#include "common/json.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace quorral {

class OncePerCause;
class StoreCatalogue;

// The file is being downloaded by another thread; a pass goes on with its
// next file.
class DownloadInProgress : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MirroringPass {
public:
    // What a pass asks of the automatic downloader that runs it.
    class Host {
    public:
        virtual ~Host() = default;
        virtual Json settings() const = 0;
        // The size limit in bytes while it is on.
        virtual std::optional<long long> sizeLimit() const = 0;
        // The instrument's latest complete listing.
        virtual void storeListing(const std::string& serial, std::vector<DeviceFilePtr> files) = 0;
        // Starts the downloads of the files clients asked for.
        virtual void resumeRequested(const std::string& serial) = 0;
        // Downloads one file of the pass into the store (LOW priority);
        // throws what the download throws.
        virtual void downloadForPass(const std::string& serial, const DeviceFilePtr& file, bool advancesWindow,
                                     std::stop_token stop) = 0;
        // The instrument went during a download.
        virtual void disconnected(const std::string& serial) = 0;
    };

    MirroringPass(std::string serial, std::shared_ptr<FolderParser> parser, StoreCatalogue& catalogue, Host& host,
                  std::shared_ptr<AfdConfigController> gate, std::chrono::milliseconds passPause);

    // The thread's whole life.
    void run(std::stop_token stop);

    // The files of one pass, in download order.
    std::vector<DeviceFilePtr> passFiles(const Json& filters);

private:
    // One pass; false when the instrument has gone or the stop fired.
    bool pass(ManualEvent& reload, OncePerCause& failures, const std::stop_token& stop);

    const std::string serial_;
    const std::shared_ptr<FolderParser> parser_;
    StoreCatalogue& catalogue_;
    Host& host_;
    const std::shared_ptr<AfdConfigController> gate_;
    const std::chrono::milliseconds passPause_;
};

}  // namespace quorral
