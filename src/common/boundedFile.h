#pragma once
// Reads a stored file whole, the one way every settings, asset, key and
// certificate file is read. Only a regular file is read: a FIFO, a device,
// a socket or a folder standing under the name (or behind a symbolic link
// of that name) is refused without being read and without blocking, since
// opening a FIFO would wait for a writer and a device may never end. The
// path is looked at first, so that a device is never opened; the opened
// descriptor is looked at again, so that a file put in its place between
// the two is caught. At most the bound plus one byte is read, so a file
// that grows while it is read is refused too. A symbolic link to a regular
// file is read like the file.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorral {

struct BoundedFile {
    enum class Outcome {
        read,        // `text` holds the whole file
        missing,     // nothing stands under the name (`error` is ENOENT or ENOTDIR)
        unreadable,  // it could not be opened or read (`error` tells why)
        notRegular,  // a folder, FIFO, device or socket
        tooLarge,    // more than the bound
    };
    Outcome outcome = Outcome::missing;
    int error = 0;
    std::string text;

    explicit operator bool() const { return outcome == Outcome::read; }
    // Why the file was not read, for a log line or an error text: the
    // system's text of `error`, "not a regular file" or "larger than <n>
    // bytes"; empty when it was read.
    std::string reason(std::size_t maxBytes) const;
};

BoundedFile readBoundedFile(const std::filesystem::path& file, std::size_t maxBytes);

// The same for callers that take a failure as an exception: the text of
// the file, else BoundedFileError with "<file>: <reason>".
class BoundedFileError : public std::runtime_error {
public:
    BoundedFileError(const std::filesystem::path& file, const BoundedFile& result, std::size_t maxBytes);
    BoundedFile::Outcome outcome() const { return outcome_; }
    int error() const { return error_; }

private:
    BoundedFile::Outcome outcome_;
    int error_;
};

std::string readBoundedFileText(const std::filesystem::path& file, std::size_t maxBytes);

// Bounds of the files the gateway reads, in bytes.
namespace fileBounds {
// A version or commit text, the identification text, the UI password's digest.
inline constexpr std::size_t shortText = 4 * 1024;
// A JSON document of the installation or of the build, a system file.
inline constexpr std::size_t document = 1024 * 1024;
// A PEM file of certificates or a key: a whole CA bundle fits.
inline constexpr std::size_t certificates = 4 * 1024 * 1024;
// The broker password: what an MQTT CONNECT can carry.
inline constexpr std::size_t mqttPassword = 65535;
}  // namespace fileBounds

}  // namespace quorral
