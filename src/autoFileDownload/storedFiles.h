#pragma once
// What the file actions ask of the local store that the automatic download
// keeps: whether a complete copy of an instrument file is held, its bytes,
// and the news that a file left the instrument. The automatic downloader
// is the one implementation in the running program.
#include "Device/EndPoint.h"

#include <istream>
#include <memory>
#include <sstream>
#include <string>

namespace quorral {

class StoredFiles {
public:
    virtual ~StoredFiles() = default;
    // True when the store holds a complete copy ("downloaded") of the file
    // at `path` (the flat file list's form) of instrument `serial`.
    virtual bool isFileDownloaded(const std::string& serial, const std::string& path) = 0;
    // The whole content of that copy; throws when it cannot be read.
    virtual Bytes getDownloadedFile(const std::string& serial, const std::string& path) = 0;
    // That copy open for reading from its start, for a reply that streams
    // it; throws as getDownloadedFile when it cannot be had.
    virtual std::unique_ptr<std::istream> openDownloadedFile(const std::string& serial, const std::string& path) {
        return std::make_unique<std::istringstream>(getDownloadedFile(serial, path));
    }
    // The file was deleted on the instrument.
    virtual void fileDeletedFromDevice(const std::string& serial, const std::string& path) = 0;
};

}  // namespace quorral
