#pragma once
// A simulated weather station on a pseudo-terminal. The gateway opens the
// terminal's device (portName()) as it would the station's USB-serial
// adapter. The station answers the set-up dialogue ("*", "ECHO OFF", "%%",
// "SERIAL", the REPORT line, "Q") and, once "Q" has ended it, sends one
// sentence per period: a start byte (STX), "Q," and the eleven fields, the
// end byte (ETX), the two XOR checksum digits and CR LF.
//
// Faults, each for the sentences (no "command") or for the dialogue
// command whose text starts with "command", after `skip` matching ones and
// `times` times (-1: always):
//   checksum     the checksum digits are one more than they should be
//   badField     the status field is "00A0" (not a number)
//   emptyField   the wind-status field is empty
//   invalidUtf8  a 0xFF byte in the first field
//   noise        5000 bytes without a line end come first (then a line feed)
//   silence      nothing is sent (no answer, no sentence)
//   unplug       the station is unplugged instead
//
// Unplugging closes the terminal (the gateway's reads fail, as when an
// adapter is pulled); replugging opens a new one, whose device name the
// port listing then reports.
#include "SimClock.h"
#include "SimTraffic.h"
#include "helpers.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorral::sim {

struct SimMeteoFault {
    enum class Kind { Checksum, BadField, EmptyField, InvalidUtf8, Noise, Silence, Unplug };
    Kind kind = Kind::Checksum;
    std::string command;  // empty: the sentences
    int skip = 0;
    int times = 1;
};

struct SimMeteoDescription {
    std::string serial = "00123";
    // The text the station answers "%%" with.
    std::string type = "MAXIMET GMX600";
    int periodMs = 1000;
    // Direction, speed, pressure, humidity, temperature, dew point, rain
    // accumulation, rain intensity, rain flag, wind status, status.
    std::vector<std::string> fields = {"180",    "003.35",   "0987.6",  "045.0", "-012.5", "-020.1",
                                       "00001.50", "000.000", "N",       "0000",  "0000"};
    std::vector<SimMeteoFault> faults;
};

class SimMeteo {
public:
    static constexpr std::uint16_t vendorId = 0x0403;
    static constexpr std::uint16_t productId = 0x6001;

    // Opens the terminal and starts answering. Throws std::system_error.
    SimMeteo(SimMeteoDescription description, std::shared_ptr<SimClock> clock);
    ~SimMeteo();
    SimMeteo(const SimMeteo&) = delete;
    SimMeteo& operator=(const SimMeteo&) = delete;

    const std::string& serial() const { return description_.serial; }
    // The terminal's device name while plugged.
    std::optional<std::string> portName() const;
    bool plugged() const;
    void unplug();
    void replug();
    // Called with false on unplug and true on replug.
    void setPlugListener(std::function<void(bool plugged)> listener);

    SimTraffic& traffic() { return traffic_; }

    // The whole sentence for the fields, with `checksumOffset` added to the
    // checksum.
    static std::string sentence(const std::vector<std::string>& fields, int checksumOffset = 0);

private:
    void run();
    void openTerminal();   // under mutex_
    void closeTerminal();  // under mutex_
    void unplugLocked(std::unique_lock<std::mutex>& lock);
    void handle(const std::string& command, std::unique_lock<std::mutex>& lock);
    void sendSentence(std::unique_lock<std::mutex>& lock);
    std::optional<SimMeteoFault> takeFault(const std::string& command);
    void send(const std::string& bytes);  // under mutex_
    void record(SimTrafficEntry::Kind kind, std::string text);

    SimMeteoDescription description_;
    std::shared_ptr<SimClock> clock_;
    SimTraffic traffic_;

    mutable std::mutex mutex_;
    int master_ = -1;
    int slave_ = -1;
    std::string portName_;
    std::string input_;
    bool inSetup_ = false;
    bool streaming_ = false;
    std::chrono::steady_clock::time_point nextSentence_{};
    std::vector<std::pair<SimMeteoFault, int>> faults_;  // with the matches seen
    std::function<void(bool)> listener_;

    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The serial ports of a simulated station, as the port search lists them:
// its terminal with the adapter's USB ids while it is plugged.
SerialPortLister simSerialPorts(std::shared_ptr<SimMeteo> station);

}  // namespace quorral::sim
