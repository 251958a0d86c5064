#pragma once
// What an instrument offers so that its file system can be listed: the
// directory data of a folder and the instrument's serial. The folder parser
// works on any such source; the instrument's command set is one.
#include "Device/EndPoint.h"

#include <optional>
#include <string>

namespace quorral {

class DeviceFileInterface {
public:
    virtual ~DeviceFileInterface() = default;

    // At most `length` bytes of the directory data of the folder whose first
    // cluster is `folderAddress`, from byte `offset` of that data on. Empty
    // when nothing was received; no value when the read failed.
    virtual std::optional<Bytes> readFolderData(long long folderAddress, long long offset, long long length) = 0;

    // The instrument's serial; no value when it could not be read.
    virtual std::optional<std::string> get_serial() = 0;
};

}  // namespace quorral
