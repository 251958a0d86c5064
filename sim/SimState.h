#pragma once
// Everything a simulated instrument knows: identity, measurement settings and
// state, file system with working and setup folders, setups, and the files
// it records while it measures. The command handlers work on it; the
// instrument guards it with its lock.
#include "SimClock.h"
#include "SimFileSystem.h"
#include "SimModel.h"
#include "SimSetupStore.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorral::sim {

// The moment a command is carried out.
struct SimNow {
    SimTime time{0};
    DateTime wall;  // the instrument's own clock
};

// How an instrument is made: identity, settings and initial contents.
struct SimInstrumentConfig {
    std::string type = "742";
    std::string subtype = "1";
    std::string serial = "10001";
    std::string name = "SIM";
    std::string firmware = "1.00.0";
    int battery = 87;
    bool charging = false;
    std::uint64_t memoryUnits = 16777216;  // 512-byte units: 8 GiB
    int unknownTypeReplies = 0;            // the first type queries answer "?"
    int unknownSerialReplies = 0;          // the first serial queries answer "?"
    std::uint64_t seed = 1;
    bool measuring = false;
    SimSettings settings;  // settings.function 0: the model's default
    std::uint32_t clusterSize = 8192;
    std::optional<DateTime> filesDate;  // creation date of files without one: the clock's start
    std::vector<SimFileItem> files;
    int workingDisk = 0;
    std::string workingFolder = "/";
    int setupDisk = 0;
    std::string setupFolder = "/SETUP";  // where the 742 and 746 keep setup files
    std::vector<SimSetupItem> setups;
    std::string activeSetup = "SETTINGS";
    std::uint32_t loggerBytesPerSecond = 2048;  // growth of the logger file while measuring
    bool audio = false;                         // a WAV file is recorded too
    std::uint32_t audioBytesPerSecond = 96000;
    std::int64_t clockOffsetSeconds = 0;  // the instrument's clock against the simulated wall time
};

// The files of one measurement.
struct SimRecording {
    std::string loggerName;  // "L0007.KVL"
    std::uint32_t loggerAddress = 0;
    std::optional<std::string> audioName;  // "R0007.WAV"
    std::uint32_t audioAddress = 0;
    std::uint32_t folder = 0;
    SimTime started{0};
    SimTime stopped{0};
    bool active = false;
};

struct SimState {
    explicit SimState(const SimInstrumentConfig& config, DateTime wallStart);

    SimInstrumentConfig config;  // as made; identity fields may change later
    const SimModel* model;
    SimSettings settings;
    int typeQueries = 0;
    int serialQueries = 0;

    SimFileSystem files;
    int workingDisk = 0;
    std::uint32_t workingFolder = 0;
    int setupDisk = 0;
    std::uint32_t setupFolder = 0;
    SimSetupStore setups;

    bool measuring = false;
    std::optional<SimTime> measuredFrom;    // start of the current or last measurement
    std::optional<SimRecording> recording;  // the current or last one

    // Starts a measurement and its recording files; nothing when measuring.
    void start(SimTime now, DateTime wallNow);
    // Stops it; the files keep their sizes.
    void stop(SimTime now);
    // Brings the sizes of the files being recorded up to `now`.
    void advance(SimTime now);
    // Free memory in 512-byte units.
    std::uint64_t freeUnits() const;
};

}  // namespace quorral::sim
