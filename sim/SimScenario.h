#pragma once
// Simulated USB devices built from a scenario: a JSON description or the
// short form "TYPE[/SUBTYPE]:SERIAL,..." ("742:12345,568:23456").
//
// JSON form, either a list of instruments or an object:
// {
//   "seed": 1,                               // mixed into every instrument's own seed
//   "start": "2025-01-01 12:00:00",          // wall time at simulated time 0 (clockFor)
//   "link": "none" | "usb-full-speed" | {...},  // default link profile
//   "instruments": [ {
//     "type": "742" (or "742/2"), "subtype": "1", "serial": "12345",
//     "name", "firmware", "battery", "charging", "memory" (512-byte units),
//     "unknownTypeReplies", "unknownSerialReplies", "seed",
//     "measuring", "function", "integrationPeriod", "vibration", "profiles",
//     "rollingTimes": [60, 900], "fftBand", "fftLines", "fullBand",
//     "clusterSize", "filesDate", "clockOffsetSeconds",
//     "files": [ {"path": "/DATA/L0001.KVL", "size": 20480, "created": "2024-05-01 08:30:00",
//                 "content": "pattern"|"text"|"zero"|{"generator", "seed"}|{"text"}|{"base64"}, "disk": 0},
//                {"path": "/EMPTY", "folder": true},
//                {"generate": {"folder": "/DATA", "count": 300, "prefix": "L", "extension": "KVL",
//                              "size": 4096, "first": 1}} ],
//     "workingDisk", "workingFolder", "setupDisk", "setupFolder",
//     "setups": ["ROAD1", {"name": "NIGHT", "size": 2048}], "activeSetup",
//     "recording": {"loggerBytesPerSecond", "audio", "audioBytesPerSecond"},
//     "link": ..., "faults": [ {"kind": "question", "command": "#1,N?;", "times": 2}, ... ],
//     "usb": {"bus": 1, "address": 7, "productId": "0742"}
//   } ],
//   "docks": [ {"serial": "555", "subtype": "10", "slots": [ instrument, ... ]} ],
//   "meteo": {"serial": "00123", "type", "periodMs", "fields", "faults"}  // SimMeteo.h
// }
// The short form names the weather station as "meteo:SERIAL".
// Without "files" an instrument gets a small default tree; "files": []
// leaves its disk empty. Unknown members are refused, so that a misspelt
// override is not silently ignored.
#include "SimClock.h"
#include "SimDock.h"
#include "SimEndpoint.h"
#include "SimFaults.h"
#include "SimInstrument.h"
#include "SimLinkProfile.h"
#include "SimMeteo.h"
#include "common/json.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorral::sim {

class SimScenarioError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct SimUsbIdentity {
    int bus = 1;
    int address = 0;  // 0: assigned in order from 2
    std::uint16_t vendorId = 0x0017;
    std::uint16_t productId = 0;  // 0: the type code's digits read as hexadecimal
};

struct SimInstrumentDescription {
    SimInstrumentConfig config;
    std::optional<SimLinkProfile> link;  // the scenario's default when absent
    std::vector<SimFaultRule> faults;
    SimUsbIdentity usb;
};

// A docking station with instruments in its slots.
struct SimDockDescription {
    std::string serial;
    std::string subtype = "10";
    std::vector<SimInstrumentDescription> slots;
    SimUsbIdentity usb;
};

struct SimScenarioDescription {
    std::uint64_t seed = 0;
    std::optional<DateTime> start;
    SimLinkProfile link = SimLinkProfile::none();
    std::vector<SimInstrumentDescription> instruments;
    std::vector<SimDockDescription> docks;
    // A weather station on a pseudo-terminal.
    std::optional<SimMeteoDescription> meteo;
};

// Throw SimScenarioError naming what is wrong.
SimScenarioDescription parseScenarioJson(const Json& description);
SimScenarioDescription parseScenarioShort(std::string_view text);
// JSON when the text starts with "{" or "[", else the short form.
SimScenarioDescription parseScenario(std::string_view text);
// A scenario file, in either form.
SimScenarioDescription readScenarioFile(const std::filesystem::path& file);

// Type 346 with subtype 3, 4, 10 or 11 is a docking station.
bool isDockType(std::string_view type, std::string_view subtype);

// One simulated USB device of a built scenario: an instrument or a docking station.
struct SimUsbDevice {
    std::string serial;
    std::string type;
    std::string subtype;
    SimUsbIdentity usb;
    std::shared_ptr<SimInstrument> instrument;  // null for a docking station
    std::shared_ptr<SimDock> dock;              // null for an instrument
    std::shared_ptr<SimEndpoint> endpoint;

    // The udev device path: "/dev/bus/usb/BBB/DDD".
    std::string deviceId() const;
};

class SimScenario {
public:
    SimScenario(const SimScenarioDescription& plan, std::shared_ptr<SimClock> clock);

    // A clock for the scenario: virtual time, or real time at `scale`, its
    // wall time starting at the scenario's "start" (or now).
    static std::shared_ptr<SimClock> clockFor(const SimScenarioDescription& plan, bool virtualTime, double scale = 1.0);

    const std::vector<SimUsbDevice>& devices() const { return devices_; }
    // The device with that serial; throws std::out_of_range.
    const SimUsbDevice& device(std::string_view serial) const;
    // The docking station that has a slot for that serial; null when none has.
    std::shared_ptr<SimDock> dockHolding(std::string_view serial) const;
    const std::shared_ptr<SimClock>& clock() const { return clock_; }
    // The weather station, null when the scenario has none; its adapter's
    // place on USB.
    const std::shared_ptr<SimMeteo>& meteo() const { return meteo_; }
    const SimUsbIdentity& meteoUsb() const { return meteoUsb_; }

private:
    std::shared_ptr<SimClock> clock_;
    std::vector<SimUsbDevice> devices_;
    std::shared_ptr<SimMeteo> meteo_;
    SimUsbIdentity meteoUsb_{1, 0, SimMeteo::vendorId, SimMeteo::productId};
};

}  // namespace quorral::sim
