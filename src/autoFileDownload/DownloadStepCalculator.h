#pragma once
// How many bytes a download asks for in one block. DownloadStep answers one
// fixed size; DownloadStepCalculator answers 131072 bytes for an instrument
// that has had no interactive request for more than 300 s and 32768 bytes
// while one came within the last 300 s, so that block reads leave room for
// a user's requests to the same instrument.
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quorral {

class DownloadStep {
public:
    static constexpr long long defaultStepSize = 32768;

    explicit DownloadStep(long long stepSize = defaultStepSize) : stepSize(stepSize) {}
    virtual ~DownloadStep() = default;

    // The size of the next block for the instrument `serial`.
    virtual long long getStepSize(const std::string& serial = "");

    const long long stepSize;
};

class DownloadStepCalculator : public DownloadStep {
public:
    static constexpr long long idleStepSize = 131072;
    static constexpr long long interactiveStepSize = 32768;
    static constexpr double interactiveSeconds = 300.0;

    // Wall-clock time in seconds since the epoch, with a fractional part.
    using WallClock = std::function<double()>;

    // `wallClock` serves tests; the system clock when none is given.
    explicit DownloadStepCalculator(WallClock wallClock = {});

    // Notes an interactive request for the instrument `serial` now.
    void updateReadTime(const std::string& serial);

    // 131072 when `serial` has no entry or its entry is more than 300 s old;
    // 32768 otherwise, also when the clock was set back behind the entry.
    long long getStepSize(const std::string& serial = "") override;

private:
    WallClock wallClock_;
    std::mutex mutex_;
    std::map<std::string, double, std::less<>> lastReadTime_;
};

}  // namespace quorral
