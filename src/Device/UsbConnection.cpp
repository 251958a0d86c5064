#include "Device/UsbConnection.h"

#include "logger.h"

#include <chrono>
#include <stdexcept>

namespace quorral {

namespace {

int outBufferSize(const std::shared_ptr<EndPoint>& ep) {
    if (!ep) throw std::invalid_argument("UsbConnection needs an OUT endpoint object");
    return ep->get_buffer_size().value_or(UsbConnection::packetSize);
}

}  // namespace

UsbConnection::UsbConnection(UsbDevicePtr dev, std::shared_ptr<EndPoint> ep, std::shared_ptr<EndPoint> ep_in)
    : ConnectionInterface(defaultUsbTimeout, outBufferSize(ep)),
      dev_(std::move(dev)),
      ep_(std::move(ep)),
      ep_in_(std::move(ep_in)) {
    if (!ep_in_) throw std::invalid_argument("UsbConnection needs an IN endpoint object");
    // Whatever the device still had queued belongs to nobody.
    UsbConnection::clear_queue();
}

int UsbConnection::get_ep_buffer_size() const { return ep_->get_buffer_size().value_or(packetSize); }

bool UsbConnection::heldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

void UsbConnection::begin_transaction() {
    if (heldByThisThread()) throw std::logic_error("begin_transaction while this thread holds the link");
    usb_mutex_.lock();
    owner_.store(std::this_thread::get_id());
}

void UsbConnection::end_transaction() {
    if (!heldByThisThread()) throw std::logic_error("end_transaction without begin_transaction");
    // Two exchanges on one device are at least this far apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseAfterTransactionMs));
    owner_.store(std::thread::id{});
    usb_mutex_.unlock();
}

void UsbConnection::write(std::string_view command, int /*timeout*/, bool /*add_to_Log*/) {
    if (!heldByThisThread()) {
        logger().error("write without begin_transaction");
        throw std::runtime_error("write without begin_transaction");
    }
    // Each piece goes out with the OUT endpoint's own time-out; the libusb
    // endpoint waits a fixed 1000 ms and the Windows library's write takes
    // none, so the value handed over here is not used by either.
    constexpr int endpointWriteTimeout = 1000;
    while (!command.empty()) {
        const int pieceSize = get_ep_buffer_size();
        if (pieceSize <= 0) throw std::invalid_argument("bufferSize must be positive");
        const auto piece = command.substr(0, static_cast<std::size_t>(pieceSize));
        ep_->write(piece, endpointWriteTimeout);
        command.remove_prefix(piece.size());
    }
}

Bytes UsbConnection::read(int timeout) {
    if (!heldByThisThread()) {
        logger().error("read without begin_transaction");
        throw std::runtime_error("read without begin_transaction");
    }
    return ep_in_->read(packetSize, timeout);
}

void UsbConnection::clear_queue() {
    LinkTransaction transaction(*this);
    try {
        while (!read(drainTimeout).empty()) {
        }
    } catch (...) {
        // A failing read (Disconnected among them) only ends the draining.
    }
    transaction.finish();
}

}  // namespace quorral
