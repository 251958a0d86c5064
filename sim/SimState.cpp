/*
 * Builds an instrument's disk, folders and setups from its configuration and grows its recording
 * files with simulated time. start() creates the files empty, advance() sets their sizes from the
 * time elapsed, and stop() fixes them. The sizes are as fresh as the last advance(), so call it
 * before reading them.
 */
#include "SimState.h"

#include "SimContent.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace quorral::sim {

namespace {

// Four digits keep the name at nine characters, which start() relies on when it looks for used
// numbers; 10000 wraps to 0000.
std::string numbered(char letter, int number, const char* extension) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%c%04d.%s", letter, number % 10000, extension);
    return buffer;
}

// The size after `elapsed` at `rate` bytes a second, kept even: the
// instrument writes whole 16-bit words.
std::uint64_t grownSize(SimTime elapsed, std::uint32_t rate) {
    // Time is in microseconds: 1500 at 2048 bytes a second gives 3 bytes, cut to 2. The cap is the
    // largest even 32-bit number.
    if (elapsed.count() <= 0) return 0;
    const auto bytes = static_cast<std::uint64_t>(elapsed.count()) * rate / 1000000ULL;
    return std::min<std::uint64_t>(bytes & ~1ULL, 0xFFFFFFFEULL);
}

}  // namespace

SimState::SimState(const SimInstrumentConfig& made, DateTime wallStart)
    : config(made), model(&simModel(made.type)), settings(made.settings), files(made.clusterSize) {
    if (settings.function == 0) settings.function = model->defaultFunction;
    const DateTime filesDate = made.filesDate.value_or(wallStart);
    files.addDisk(0, filesDate);
    std::uint64_t fileSeed = made.seed;
    // Each file gets its own seed from its place in the list, so inserting one changes the seeds
    // of those after it.
    for (const auto& plan : made.files) files.add(plan, filesDate, simMix(++fileSeed));

    workingDisk = made.workingDisk;
    workingFolder = files.makeFolders(workingDisk, made.workingFolder, filesDate);
    setupDisk = made.setupDisk;
    if (model->setupFiles) {
        setupFolder = files.makeFolders(setupDisk, made.setupFolder, filesDate);
    } else {
        setupFolder = files.makeFolders(setupDisk, "/", filesDate);
    }

    const int typeCode = std::atoi(made.type.c_str());
    std::uint64_t setupSeed = simMix(made.seed ^ 0x5E7);
    // Makes one setup image and stores it by name. Where the model uses setup files it also writes
    // a KVT file, unless the scenario already put one of that name there; loading by name then
    // reads that file first.
    auto keep = [&](const std::string& name, std::size_t size) {
        Bytes image = SimSetupStore::makeImage(name, typeCode, size, ++setupSeed);
        if (model->setupFiles) {
            const std::string fileName = name + ".KVT";
            if (!files.find(setupFolder, fileName)) {
                Bytes file = SimSetupStore::fileHeader() + image;
                const auto size = file.size();
                files.addFile(setupFolder, fileName, size, filesDate, SimContent::literal(std::move(file)));
            }
        }
        setups.store(image, true);
        return image;
    };
    std::optional<Bytes> active;
    for (const auto& plan : made.setups) {
        Bytes image = keep(plan.name, plan.size);
        if (plan.name == made.activeSetup) active = std::move(image);
    }
    // The active setup is one of the stored ones, so that it can be loaded again by name.
    if (!active) active = keep(made.activeSetup, 1024);
    setups.setActive(std::move(*active));
}

void SimState::start(SimTime now, DateTime wallNow) {
    if (measuring) return;
    measuring = true;
    measuredFrom = now;
    int number = 1;
    for (const auto& entry : files.list(workingFolder)) {
        // Logger and audio files share one number, so both letters count: with L0007.KVL and
        // R0009.WAV present, the next pair is number 10. A name without digits after the letter
        // counts as 0.
        if (entry.name.size() == 9 && (entry.name[0] == 'L' || entry.name[0] == 'R')) {
            number = std::max(number, std::atoi(entry.name.substr(1, 4).c_str()) + 1);
        }
    }
    SimRecording next;
    next.folder = workingFolder;
    next.started = now;
    next.active = true;
    wallNow.year = std::max(wallNow.year, 1980);
    wallNow.microsecond = 0;
    next.loggerName = numbered('L', number, "KVL");
    next.loggerAddress =
        files.addFile(workingFolder, next.loggerName, 0, wallNow, SimContent::pattern(simMix(config.seed ^ number)));
    if (config.audio) {
        next.audioName = numbered('R', number, "WAV");
        // The added 0x10000 lies above any file number, so the audio file's seed differs from that
        // of its logger file.
        next.audioAddress = files.addFile(workingFolder, *next.audioName, 0, wallNow,
                                          SimContent::pattern(simMix(config.seed ^ (number + 0x10000))));
    }
    recording = next;
}

void SimState::advance(SimTime now) {
    if (!recording || !recording->active) return;
    const SimTime elapsed = now - recording->started;
    // A file may be gone from the disk while it is being recorded; its size is then left alone.
    if (files.entry(recording->loggerAddress)) {
        files.setSize(recording->loggerAddress, grownSize(elapsed, config.loggerBytesPerSecond));
    }
    if (recording->audioName && files.entry(recording->audioAddress)) {
        files.setSize(recording->audioAddress, grownSize(elapsed, config.audioBytesPerSecond));
    }
}

void SimState::stop(SimTime now) {
    if (!measuring) return;
    // Must come before the recording is marked inactive, because advance() does nothing after
    // that.
    advance(now);
    measuring = false;
    if (recording) {
        recording->active = false;
        recording->stopped = now;
    }
}

std::uint64_t SimState::freeUnits() const {
    // Rounds up to whole units, so 513 bytes use 2. A disk fuller than the memory reports 0
    // instead of wrapping around.
    const std::uint64_t used = (files.usedBytes() + 511) / 512;
    return used >= config.memoryUnits ? 0 : config.memoryUnits - used;
}

}  // namespace quorral::sim
