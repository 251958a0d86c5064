/*
 * Plays a weather station on a pseudo-terminal with one worker thread. run() waits for input or
 * for the next sentence to fall due, cuts the input into command lines for handle(), and calls
 * sendSentence() while streaming. Both ask takeFault() whether to misbehave this time. The
 * terminal, dialogue state, fault list and listener are shared with callers on other threads and
 * guarded by mutex_, which is released while polling and while the plug listener runs.
 */
#include "SimMeteo.h"

#include "Device/Meteo/MeteoParser.h"
#include "common/threadName.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace quorral::sim {

namespace {

constexpr std::size_t fieldCount = 11;
constexpr std::size_t noiseBytes = 5000;

}  // namespace

// The checksum covers the text from "Q," to the last comma, without the start and end bytes. The
// mask keeps it at two digits when the offset overflows: FF plus 1 is written as 00.
std::string SimMeteo::sentence(const std::vector<std::string>& fields, int checksumOffset) {
    std::string body = "Q,";
    for (const auto& field : fields) body += field + ",";
    const unsigned sum = MeteoParser::xorOf(body);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02X", (sum + static_cast<unsigned>(checksumOffset)) & 0xFFu);
    return "\x02" + body + "\x03" + digits + "\r\n";
}

SimMeteo::SimMeteo(SimMeteoDescription description, std::shared_ptr<SimClock> clock)
    : description_(std::move(description)), clock_(std::move(clock)) {
    // sendSentence() writes to fields 9 and 10 by index, so a shorter list must be refused here.
    if (description_.fields.size() != fieldCount) throw std::invalid_argument("a sentence has 11 fields");
    for (const auto& fault : description_.faults) faults_.emplace_back(fault, 0);
    {
        std::lock_guard guard(mutex_);
        openTerminal();
    }
    // Started last, when the terminal is open and the other members are ready. If opening throws,
    // there is no thread to join.
    thread_ = std::thread([this] {
        nameThisThread("sim-meteo");
        run();
    });
}

SimMeteo::~SimMeteo() {
    stopping_ = true;
    // Joined without the mutex, because run() needs it to finish its round. The terminal is closed
    // afterwards, so the thread cannot be polling a closed descriptor.
    if (thread_.joinable()) thread_.join();
    std::lock_guard guard(mutex_);
    closeTerminal();
}

void SimMeteo::openTerminal() {
    // Raw mode keeps the terminal from echoing sentences back as commands and from translating CR
    // and LF.
    termios raw{};
    cfmakeraw(&raw);
    char name[128] = {};
    // The station holds the slave end open too. Otherwise the master would report a hang-up
    // whenever the gateway closes the port.
    if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    // Sentences nobody reads are dropped rather than blocking the station.
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    portName_ = name;
    // A replugged station starts afresh: half a command from before is dropped and no sentences
    // flow until "Q" comes again.
    input_.clear();
    inSetup_ = false;
    streaming_ = false;
}

void SimMeteo::closeTerminal() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
    portName_.clear();
    streaming_ = false;
}

std::optional<std::string> SimMeteo::portName() const {
    std::lock_guard guard(mutex_);
    if (master_ < 0) return std::nullopt;
    return portName_;
}

bool SimMeteo::plugged() const {
    std::lock_guard guard(mutex_);
    return master_ >= 0;
}

void SimMeteo::setPlugListener(std::function<void(bool)> listener) {
    std::lock_guard guard(mutex_);
    listener_ = std::move(listener);
}

void SimMeteo::record(SimTrafficEntry::Kind kind, std::string text) {
    SimTrafficEntry entry;
    entry.kind = kind;
    entry.time = clock_->now();
    entry.text = std::move(text);
    traffic_.add(std::move(entry));
}

// Call it with the lock held; it is held again on return. In between, the listener runs unlocked
// so that it may call the station, and another thread may replug meanwhile, so callers must check
// master_ again. Unplugging twice notifies once.
void SimMeteo::unplugLocked(std::unique_lock<std::mutex>& lock) {
    if (master_ < 0) return;
    closeTerminal();
    record(SimTrafficEntry::Kind::Unplug, {});
    const auto listener = listener_;
    lock.unlock();
    if (listener) listener(false);
    lock.lock();
}

void SimMeteo::unplug() {
    std::unique_lock lock(mutex_);
    unplugLocked(lock);
}

void SimMeteo::replug() {
    std::unique_lock lock(mutex_);
    if (master_ >= 0) return;
    openTerminal();
    record(SimTrafficEntry::Kind::Replug, {});
    const auto listener = listener_;
    lock.unlock();
    if (listener) listener(true);
}

// An empty command stands for a sentence. The first matching fault that has used up its skips is
// taken; those still skipping count the match and let later ones have a turn. With skip 2 and
// times 1, the third match fires and the fault is then removed. A times value of zero or less does
// not run out.
std::optional<SimMeteoFault> SimMeteo::takeFault(const std::string& command) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        auto& [fault, seen] = *it;
        const bool matches = command.empty() ? fault.command.empty()
                                             : !fault.command.empty() && command.starts_with(fault.command);
        if (!matches) continue;
        if (seen++ < fault.skip) continue;
        // Copied first, since erasing destroys the entry that `fault` refers to.
        const SimMeteoFault taken = fault;
        if (fault.times > 0 && --fault.times == 0) faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

void SimMeteo::send(const std::string& bytes) {
    std::size_t done = 0;
    while (master_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A full terminal ends the write here, so the rest of the bytes is dropped, possibly in
        // the middle of a line.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void SimMeteo::handle(const std::string& command, std::unique_lock<std::mutex>& lock) {
    record(SimTrafficEntry::Kind::Command, command);
    const auto fault = takeFault(command);
    // Checked before the command takes effect, so an unplugged station neither changes mode nor
    // replies.
    if (fault && fault->kind == SimMeteoFault::Kind::Unplug) return unplugLocked(lock);
    std::string reply;
    if (command == "*") {
        reply = inSetup_ ? "UNNECESSARY COMMAND\r\n" : "SETUP MODE\r\n";
        inSetup_ = true;
        streaming_ = false;
    } else if (command == "%%") {
        reply = description_.type + " V2.1\r\n";
    } else if (command == "SERIAL") {
        reply = "SERIAL " + description_.serial + "\r\n";
    } else if (command == "Q") {
        reply = "\r\n";
        inSetup_ = false;
        streaming_ = true;
        // The first sentence comes one full period after "Q", not at once.
        nextSentence_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(description_.periodMs);
    } else {
        reply = "OK\r\n";
    }
    // The mode has already changed by now: a silenced "Q" still starts the sentences, just without
    // its answer.
    if (fault && fault->kind == SimMeteoFault::Kind::Silence) return;
    if (fault && fault->kind == SimMeteoFault::Kind::InvalidUtf8) reply.insert(0, "\xff");
    send(reply);
    record(SimTrafficEntry::Kind::Reply, reply);
}

void SimMeteo::sendSentence(std::unique_lock<std::mutex>& lock) {
    // Counts from the time the sentence was due, not from now, so delays don't add up: due at 1000
    // ms and sent at 1003, the next is due at 2000. Doing this before the fault is looked up makes
    // a silenced sentence use up its turn.
    nextSentence_ += std::chrono::milliseconds(description_.periodMs);
    auto fields = description_.fields;
    int offset = 0;
    std::string prefix;
    const auto fault = takeFault({});
    if (fault) {
        switch (fault->kind) {
            case SimMeteoFault::Kind::Checksum: offset = 1; break;
            case SimMeteoFault::Kind::BadField: fields[10] = "00A0"; break;
            case SimMeteoFault::Kind::EmptyField: fields[9].clear(); break;
            case SimMeteoFault::Kind::InvalidUtf8: fields[0] += "\xff"; break;
            case SimMeteoFault::Kind::Noise: prefix = std::string(noiseBytes, 'x') + "\n"; break;
            case SimMeteoFault::Kind::Silence: return;
            case SimMeteoFault::Kind::Unplug: return unplugLocked(lock);
        }
    }
    const std::string line = sentence(fields, offset);
    send(prefix + line);
    record(SimTrafficEntry::Kind::Reply, line);
}

void SimMeteo::run() {
    while (!stopping_) {
        int fd = -1;
        // The longest wait in milliseconds, which bounds how late a stop, an unplug or a replug is
        // noticed.
        int timeout = 50;
        {
            std::lock_guard guard(mutex_);
            fd = master_;
            if (streaming_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    nextSentence_ - std::chrono::steady_clock::now());
                // With 20 ms left the poll waits 20; an overdue sentence gives 0, since a negative
                // timeout would make poll() wait forever.
                timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(timeout, left.count())));
            }
        }
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout);
        std::unique_lock lock(mutex_);
        // The terminal may have been closed or replaced during the unlocked poll, and the result
        // would then belong to the old one.
        if (master_ != fd) continue;
        if (ready > 0 && (p.revents & POLLIN) != 0) {
            char buffer[512];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) input_.append(buffer, static_cast<std::size_t>(n));
            // One read may bring several commands or part of one; an unfinished line stays in
            // input_ for the next round. The descriptor is checked each time because handle() can
            // unplug the station.
            for (auto end = input_.find('\n'); end != std::string::npos && master_ == fd; end = input_.find('\n')) {
                std::string command = input_.substr(0, end);
                input_.erase(0, end + 1);
                if (!command.empty() && command.back() == '\r') command.pop_back();
                handle(command, lock);
            }
        }
        if (master_ == fd && streaming_ && std::chrono::steady_clock::now() >= nextSentence_) sendSentence(lock);
    }
}

// The lister shares ownership of the station and asks for its name at each call, so it follows a
// replug to the new device and returns an empty list while unplugged.
SerialPortLister simSerialPorts(std::shared_ptr<SimMeteo> station) {
    return [station = std::move(station)] {
        std::vector<SerialPortInfo> ports;
        if (const auto name = station->portName()) ports.push_back({*name, SimMeteo::vendorId, SimMeteo::productId});
        return ports;
    };
}

}  // namespace quorral::sim
