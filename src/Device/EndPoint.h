#pragma once
// The byte channel to one USB instrument: the lowest layer of its link.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorral {

// Bytes as they travel on the link. Commands are ASCII text; replies may
// carry binary payloads.
using Bytes = std::string;

// A failed USB transfer other than the instrument's removal, with the
// libusb error code (LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_PIPE, ...).
class UsbError : public std::runtime_error {
public:
    UsbError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class EndPoint {
public:
    virtual ~EndPoint() = default;
    // Sends all of data. Throws Disconnected when the instrument is gone,
    // UsbError otherwise.
    virtual void write(std::string_view data, int timeout) = 0;
    // Receives one packet (possibly empty). Throws Disconnected when the
    // instrument is gone, UsbError otherwise.
    virtual Bytes read(int size, int timeout) = 0;
    // The endpoint's own buffer size, where it has one (the link then
    // writes commands in pieces of that size instead of 64 bytes).
    virtual std::optional<int> get_buffer_size() const { return std::nullopt; }
};

}  // namespace quorral
