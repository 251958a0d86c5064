/*
 * Talks to one instrument through a docking station by wrapping commands and reads in the
 * station's packets on the link that all slots share. write() and read() refuse to run outside a
 * transaction. A write asks for free space, sends the command and waits for the acknowledgement; a
 * read repeats its request until the station reports zero bytes. The flag mayHoldLeftovers_
 * carries doubt from one exchange to the next: failures and odd answers set it, and the first
 * write of a later transaction then drains old output before it sends.
 */
#include "Device/dockedConnection.h"

#include "Device/Disconnected.h"
#include "Device/UsbLibSec.h"
#include "helpers.h"
#include "loadBuildParams.h"
#include "logger.h"
#include "common/wholeNumber.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace quorral {

namespace {

[[noreturn]] void writeDockFail() { throw std::runtime_error("write dock fail"); }

// The last comma-separated field of `text`.
std::string_view lastField(std::string_view text) {
    // For "#W,S1,512;" this yields "512;", closing semicolon included, so callers cut that off
    // before or after the call. Text without a comma comes back whole.
    const auto comma = text.rfind(',');
    return comma == std::string_view::npos ? text : text.substr(comma + 1);
}

// The station's answer to a read request of `serial` that reports nothing
// waiting: "#R,<serial>,0;".
bool reportsNothingWaiting(std::string_view packet, const std::string& serial) {
    // The comma after the serial matters: without it the answer for instrument 123 would pass as
    // one for instrument 12.
    const std::string mine = "#R," + serial + ",";
    if (!packet.starts_with(mine)) return false;
    const auto semicolon = packet.find(';');
    if (semicolon == std::string_view::npos || semicolon + 1 != packet.size()) return false;
    const auto count = tryParseInteger(lastField(packet.substr(0, semicolon)));
    return count && *count == 0;
}

}  // namespace

// Rethrows the same exception, so callers still see Disconnected or the link's own error. It
// stands ahead of its callers because its deduced return type must be known where it is used.
template <typename F>
auto dockedConnection::markedOnFailure(F&& step) {
    try {
        return step();
    } catch (...) {
        mayHoldLeftovers_ = true;
        throw;
    }
}

dockedConnection::dockedConnection(std::shared_ptr<ConnectionInterface> interface, std::string serial,
                                   DockedLinkEnvironment environment)
    : ConnectionInterface(1000, dockBufferSize),
      connectionInterface_(std::move(interface)),
      serial_(std::move(serial)),
      environment_(std::move(environment)) {
    logger().info("Creating docked connection for serial " + serial_);
    if (!connectionInterface_) throw std::invalid_argument("a docked link needs the station's link");
    dev_ = connectionInterface_->dev();
    LinkTransaction transaction(*this);
    connectionInterface_->write(readRequest(), openingWriteTimeout, true);
    // Dropped; anything but "nothing waiting" may have more behind it.
    const Bytes answer = connectionInterface_->read(packetTimeout);
    mayHoldLeftovers_ = !reportsNothingWaiting(answer, serial_);
    transaction.finish();
}

std::string dockedConnection::readRequest() const {
    return "#@0,R," + serial_ + "," + std::to_string(dockBufferSize) + ";";
}

// Taking the shared link first means that a failure there leaves dock_mutex_ untouched. The
// exception count is a baseline: a transaction begun during unwinding may start at 1, and then
// only a count of 2 or more at its end signals a new failure.
void dockedConnection::begin_transaction() {
    connectionInterface_->begin_transaction();
    dock_mutex_.lock();
    held_.store(true);
    firstWrite_ = true;
    failuresAtBegin_ = std::uncaught_exceptions();
}

void dockedConnection::end_transaction() {
    // A transaction given back while a failure is under way is an exchange
    // that ended early: its reply, or the rest of it, may still come.
    if (held() && std::uncaught_exceptions() > failuresAtBegin_) mayHoldLeftovers_ = true;
    // Whatever the shared link does here, dock_mutex_ must be released, or the next
    // begin_transaction would wait for good. held_ goes false before the unlock; the other way
    // round it could overwrite the true that the next holder has just stored.
    try {
        connectionInterface_->end_transaction();
    } catch (...) {
        held_.store(false);
        dock_mutex_.unlock();
        throw;
    }
    held_.store(false);
    dock_mutex_.unlock();
}

void dockedConnection::requireTransaction(const char* what) const {
    if (held()) return;
    const std::string text = std::string(what) + " without begin_transaction";
    logger().error(text);
    throw std::runtime_error(text);
}

void dockedConnection::write(std::string_view command, int timeout, bool add_to_Log) {
    requireTransaction("write");
    markedOnFailure([&] { forward(command, timeout, add_to_Log); });
}

void dockedConnection::forward(std::string_view command, int timeout, bool add_to_Log) {
    auto& shared = *connectionInterface_;
    // The exchange clears firstWrite_ even when no drain is due, so later writes of the same
    // transaction do not discard a reply that is on its way. If draining throws, mayHoldLeftovers_
    // keeps its true.
    if (std::exchange(firstWrite_, false) && mayHoldLeftovers_) mayHoldLeftovers_ = !dropWaitingOutput();
    shared.write("#@0,W," + serial_ + ",?;", timeout, add_to_Log);
    const Bytes room = shared.read(packetTimeout);
    if (room == "#W,?;") throw Disconnected();
    if (!room.starts_with("#W," + serial_ + ",")) writeDockFail();
    std::string_view field = lastField(room);
    if (!field.empty()) field.remove_suffix(1);
    const long long freeSpace = parseInteger(field);
    // The size is cast to signed because a negative free space would otherwise turn into a huge
    // unsigned number and pass. A command of 12 bytes with 10 free is refused before any of it is
    // sent.
    if (freeSpace < static_cast<long long>(command.size())) writeDockFail();

    shared.write("#@0,W," + serial_ + "," + std::to_string(command.size()) + ";", timeout, add_to_Log);
    shared.write(command, timeout, add_to_Log);
    const std::string taken = "#W," + serial_ + ";";
    for (int i = 0; i < acknowledgementReads; ++i) {
        if (shared.read(packetTimeout) == taken) return;
    }
    writeDockFail();
}

// Turns a failed read into an empty packet, so that gather() goes on waiting for the answer to the
// request it already sent. An exception from the reset itself is not caught here and ends the
// whole read.
Bytes dockedConnection::firstPacket(int timeout) {
    try {
        return connectionInterface_->read(timeout);
    } catch (const std::exception& e) {
        logger().error("dock read", e.what());
    } catch (...) {
        logger().error("dock read");
    }
    // The request may still be answered.
    mayHoldLeftovers_ = true;
    if (environment_.reset) {
        environment_.reset(dev_ ? static_cast<unsigned>(dev_->address) : 0u);
    } else {
        if (!dev_) throw std::runtime_error("the station's link has no USB device number to reset");
        rst(static_cast<unsigned>(dev_->address));
    }
    return {};
}

Bytes dockedConnection::read(int timeout) {
    requireTransaction("read");
    return markedOnFailure([&] { return gather(timeout); });
}

Bytes dockedConnection::gather(int timeout) {
    auto& shared = *connectionInterface_;
    const auto now = [this] {
        return environment_.now ? environment_.now() : std::chrono::steady_clock::now();
    };
    Bytes gathered;
    const auto start = now();
    // The limit runs from the start of the whole read, not from each request: with a timeout of
    // 1000 ms, empty packets are retried for about 4 s in total.
    const auto limit = std::chrono::milliseconds(4LL * timeout);
    int inc0counter = 0;
    const std::string request = readRequest();
    const std::string mine = "#R," + serial_;
    for (;;) {
        shared.write(request, timeout, true);
        logger().info(LogType{"readWrite"}, "-> " + request);
        Bytes packet = firstPacket(timeout);
        while (packet.empty() && now() - start < limit) {
            logger().info("no rr read more");
            packet = shared.read(timeout);
        }
        if (packet.starts_with("#R,?")) {
            logger().error("docked Device disconnected", packet);
            throw Disconnected();
        }
        if (!packet.starts_with(mine)) {
            // Unanswered at the wait limit, or answered with something else:
            // the answer to this request may still come.
            mayHoldLeftovers_ = true;
            return gathered;
        }

        const auto semicolon = packet.find(';');
        const std::string_view head = std::string_view(packet).substr(0, semicolon);
        const long long count = parseInteger(lastField(head));
        logger().info(LogType{"readWrite"}, "inc " + std::to_string(count));
        if (count > 0) {
            Bytes answer = semicolon == Bytes::npos ? Bytes() : packet.substr(semicolon + 1);
            while (static_cast<long long>(answer.size()) < count) {
                answer += shared.read(timeout);
                logger().info(LogType{"readWrite"},
                              "len " + std::to_string(answer.size()) + " inc " + std::to_string(count));
            }
            // Bytes beyond the count: the station's link is out of step.
            if (static_cast<long long>(answer.size()) > count) mayHoldLeftovers_ = true;
            gathered += answer;
            inc0counter = 0;
            // A positive count leads to another request, because only a zero count shows that the
            // reply is complete. A 3000-byte reply may come as 2048, then 952, then 0.
            continue;
        }
        ++inc0counter;
        if (!gathered.empty()) return gathered;
        // With nothing gathered, three zero answers in a row end the read, after two pauses of 500
        // ms that give a slow instrument time to reply.
        if (inc0counter > 2) return gathered;
        pauseFor(environment_.pause, cyclePause);
    }
}

bool dockedConnection::dropWaitingOutput() {
    auto& shared = *connectionInterface_;
    const std::string request = readRequest();
    const std::string mine = "#R," + serial_ + ",";
    for (int i = 0; i < staleReadRequests; ++i) {
        shared.write(request, packetTimeout, true);
        // Packets ahead of the station's answer are the rest of an exchange
        // that ended early; the answer to a read request begins "#R,".
        Bytes packet = shared.read(packetTimeout);
        int skipped = 0;
        while (!packet.starts_with("#R,") && skipped < stalePackets) {
            ++skipped;
            packet = shared.read(packetTimeout);
        }
        if (skipped > 0) logger().warning("Dropped " + std::to_string(skipped) + " packets left on the station's link");
        if (packet.starts_with("#R,?")) {
            logger().error("docked Device disconnected", packet);
            throw Disconnected();
        }
        if (!packet.starts_with(mine)) return false;
        const auto semicolon = packet.find(';');
        if (semicolon == Bytes::npos) return false;
        const auto count = tryParseInteger(lastField(std::string_view(packet).substr(0, semicolon)));
        if (count && *count == 0) return semicolon + 1 == packet.size();
        if (!count || *count < 0) return false;
        // Part of the data can arrive with the header: "#R,S1,5;ab" already holds 2 of its 5
        // bytes, so 3 more are read. An empty packet ends the wait, and the next request asks
        // again.
        auto got = static_cast<long long>(packet.size() - semicolon - 1);
        while (got < *count) {
            const Bytes more = shared.read(packetTimeout);
            if (more.empty()) break;
            got += static_cast<long long>(more.size());
        }
        logger().warning("Dropped " + std::to_string(*count) + " bytes that docked device " + serial_ +
                         " had sent unasked");
    }
    // Reached when the last request still brought data. The callers then leave the flag set, so
    // the next transaction drains again.
    return false;
}

void dockedConnection::clear_queue() {
    LinkTransaction transaction(*this);
    markedOnFailure([&] { mayHoldLeftovers_ = !dropWaitingOutput(); });
    transaction.finish();
}

void dockedConnection::rst(unsigned id) {
#ifdef _WIN32
    // A DLL loads only into a process of its own architecture, so the build's architecture picks
    // the folder and is handed to the loader too.
    const auto& architecture = buildParams().architecture;
    if (!architecture) throw std::runtime_error("the build names no processor architecture");
    // By its full path only: never from the library search path.
    const auto library = loadUsbLibSec(getAssetsPath() / *architecture / "USBLibSec.dll", *architecture);
    library->ResetUSB(id);
#else
    (void)id;
    throw std::runtime_error("USB reset needs USBLibSec.dll, which this system does not have");
#endif
}

}  // namespace quorral
