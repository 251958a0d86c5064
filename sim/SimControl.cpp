/*
 * Lets a running simulation be steered and watched through a folder. A background thread polls it
 * periodically: it takes the control file, carries out its lines against the scenario, logs the
 * outcomes, then appends the traffic recorded since the last poll to the wire log. One mutex
 * guards the stop flag and another serialises polls, so stopping never waits for a poll just to
 * set the flag.
 */
#include "SimControl.h"

#include "Device/LoggingConnection.h"
#include "common/threadName.h"

#include <charconv>
#include <sstream>

namespace quorral::sim {

namespace {

constexpr std::size_t kShownBytes = 200;

// The bytes as the wire record shows them: escaped, the first kShownBytes
// of a longer text followed by its size.
void appendShown(std::string& out, std::string_view bytes) {
    // Exactly 200 bytes are shown whole; 201 are cut and end in " ... (201 bytes)". The limit and
    // the size count raw bytes, not the escaped characters.
    if (bytes.size() <= kShownBytes) return appendPrintableBytes(out, bytes);
    appendPrintableBytes(out, bytes.substr(0, kShownBytes));
    out += " ... (";
    out += std::to_string(bytes.size());
    out += " bytes)";
}

// Simulated seconds with three decimals.
void appendSeconds(std::string& out, SimTime time) {
    // 1,234,567 µs become "1.235". A 64-bit count of microseconds has at most 13 digits before the
    // point, so the buffer is large enough.
    char text[32];
    const auto end =
        std::to_chars(text, text + sizeof text, static_cast<double>(time.count()) / 1e6, std::chars_format::fixed, 3).ptr;
    out.append(text, end);
}

}  // namespace

SimControl::SimControl(std::shared_ptr<SimScenario> scenario, std::filesystem::path folder,
                       std::chrono::milliseconds period)
    : scenario_(std::move(scenario)), folder_(std::move(folder)), period_(period) {
    std::filesystem::create_directories(folder_);
    wire_.open(folder_ / "wire.log", std::ios::app);
    // Started last, because the first poll already uses the folder, the scenario and the open wire
    // log.
    thread_ = std::thread([this] {
        nameThisThread("sim-control");
        run();
    });
}

SimControl::~SimControl() { stop(); }

// May be called again, as the destructor does after an explicit stop: the second call finds
// nothing to join.
void SimControl::stop() {
    {
        // Setting the flag under the mutex keeps the notification from falling between the
        // thread's check of it and its sleep, where it would be lost for a whole period.
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SimControl::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The flag is read before the poll and acted on after it. A stop that arrives during a
        // poll therefore causes one more, which writes the traffic recorded until then.
        const bool stopping = changed_.wait_for(lock, period_, [this] { return stopping_; });
        lock.unlock();
        poll();
        lock.lock();
        if (stopping) return;
    }
}

void SimControl::poll() {
    // Two polls at once would mix their use of the taken file, wireText_ and taken_.
    std::lock_guard guard(pollMutex_);
    const auto control = folder_ / "control";
    const auto taking = folder_ / "control.taking";
    std::error_code error;
    // Renaming claims the commands in one step, so a new control file can be created while these
    // run. With no control file the rename fails, and only the traffic is written.
    std::filesystem::rename(control, taking, error);
    if (!error) {
        std::ifstream in(taking);
        std::ofstream log(folder_ / "control.log", std::ios::app);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            const std::string failure = execute(line);
            // Gives lines such as "ok unplug 17" or "error unplug 99: no simulated USB device 99".
            log << (failure.empty() ? "ok " + line : "error " + line + ": " + failure) << '\n';
        }
        // Closed first, since Windows does not remove a file that is open this way.
        in.close();
        std::filesystem::remove(taking, error);
    }
    flushTraffic();
}

// An empty result means the command was carried out; otherwise the text is the reason for the log.
std::string SimControl::execute(std::string_view line) {
    std::istringstream words{std::string(line)};
    std::string verb;
    std::string serial;
    std::string extra;
    words >> verb >> serial;
    if (serial.empty() || (words >> extra)) return "a command is a word and a serial";
    const auto& meteo = scenario_->meteo();
    // A meteo with this serial takes the command before the USB devices are searched; "dock" and
    // "undock" pass on to the slots below.
    if ((verb == "unplug" || verb == "replug") && meteo && meteo->serial() == serial) {
        if (verb == "unplug") {
            meteo->unplug();
        } else {
            meteo->replug();
        }
        return {};
    }
    if (verb == "unplug" || verb == "replug") {
        const SimUsbDevice* device = nullptr;
        for (const auto& candidate : scenario_->devices()) {
            if (candidate.serial == serial) device = &candidate;
        }
        if (!device) return "no simulated USB device " + serial;
        if (verb == "unplug") {
            device->endpoint->unplug();
        } else {
            device->endpoint->replug();
        }
        return {};
    }
    if (verb == "undock" || verb == "dock") {
        const auto dock = scenario_->dockHolding(serial);
        if (!dock) return "no docking station has a slot for " + serial;
        if (verb == "undock") {
            dock->undock(serial);
        } else {
            dock->dock(serial);
        }
        return {};
    }
    return "unknown command " + verb;
}

// Entries are written source by source, not merged by time, so the times in the log can step back
// where the serial changes. The text and entry buffers are members to reuse their memory between
// polls.
void SimControl::flushTraffic() {
    std::string& out = wireText_;
    out.clear();
    // `slot` only chooses the wording: the same two kinds read as undocked and docked for an
    // instrument in a station.
    auto write = [&](const std::string& serial, SimTraffic& traffic, bool slot) {
        traffic.takeInto(taken_);
        for (const auto& entry : taken_) {
            appendSeconds(out, entry.time);
            out += ' ';
            out += serial;
            out += ' ';
            switch (entry.kind) {
                case SimTrafficEntry::Kind::Command:
                    out += "> ";
                    // Text and payload are joined first, so the display limit and the size cover
                    // both together.
                    appendShown(out, entry.payload.empty() ? entry.text : entry.text + entry.payload);
                    break;
                case SimTrafficEntry::Kind::Reply:
                    out += "< ";
                    appendShown(out, entry.text);
                    break;
                case SimTrafficEntry::Kind::Unplug: out += slot ? "undocked" : "unplugged"; break;
                case SimTrafficEntry::Kind::Replug: out += slot ? "docked" : "replugged"; break;
            }
            out += '\n';
        }
        taken_.clear();
    };
    for (const auto& device : scenario_->devices()) {
        write(device.serial, device.endpoint->traffic(), false);
        if (device.dock) {
            for (const auto& instrument : device.dock->instruments())
                write(instrument->serial(), device.dock->traffic(instrument->serial()), true);
        }
    }
    if (const auto& meteo = scenario_->meteo()) write(meteo->serial(), meteo->traffic(), false);
    wire_.write(out.data(), static_cast<std::streamsize>(out.size()));
    // Makes the entries visible to a reader of the file after every poll.
    wire_.flush();
    // A burst's text is not kept for the quiet times after it.
    if (out.capacity() > 4 * 1024 * 1024) std::string().swap(out);
}

}  // namespace quorral::sim
