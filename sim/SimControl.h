#pragma once
// The run-time control of a simulated scenario and the record of what
// crossed its links, both through files in one folder (the gateway uses
// "<data dir>/simulator"):
//
// - "control": commands, one a line. The file is picked up within `period`
//   of appearing, removed, and each line is carried out in order:
//     unplug SERIAL   the device (instrument, docking station or weather
//                     station) leaves USB
//     replug SERIAL   it comes back
//     undock SERIAL   the docked instrument leaves its slot
//     dock SERIAL     it is put back into its slot
//   Write the file whole (write it under another name, then rename it).
// - "control.log": one line per command carried out: "ok <command>" or
//   "error <command>: <reason>".
// - "wire.log": every command a simulated device received and every reply
//   it sent, with the simulated time in seconds: `12.345 23456 > "#1,N?;"`,
//   `12.346 23456 < "#1,N23456;"`; "unplugged" and "replugged" lines. The
//   commands forwarded to a docked instrument are listed under its own serial,
//   with "undocked" and "docked" lines.
#include "SimScenario.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorral::sim {

class SimControl {
public:
    static constexpr std::chrono::milliseconds defaultPeriod{100};

    // Makes the folder and starts watching it.
    SimControl(std::shared_ptr<SimScenario> scenario, std::filesystem::path folder,
               std::chrono::milliseconds period = defaultPeriod);
    // stop().
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    // Ends the watching thread after a last round.
    void stop();

    // Carries out one command line: empty on success, else the reason.
    std::string execute(std::string_view line);
    // One round: the control file, then the traffic.
    void poll();

private:
    void run();
    void flushTraffic();

    std::shared_ptr<SimScenario> scenario_;
    std::filesystem::path folder_;
    std::chrono::milliseconds period_;
    std::ofstream wire_;
    std::mutex pollMutex_;
    // Kept between rounds (under pollMutex_), so that a round allocates little.
    std::vector<SimTrafficEntry> taken_;
    std::string wireText_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quorral::sim
