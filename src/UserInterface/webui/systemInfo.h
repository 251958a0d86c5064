#pragma once
// The text of "system_info.txt" in the log bundle: platform, memory,
// network, runtime and processor figures, read from procfs and sysfs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace quorral {

struct SystemInfoSources {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
    // The machine's own address (the web UI's local address).
    std::function<std::string()> localAddress;
    // The processor load is sampled over this time.
    std::chrono::milliseconds loadSample{1000};
};

// "[N day(s), ]H:MM:SS" for a time span in whole seconds.
std::string uptimeText(std::int64_t seconds);

// The whole text; on a failure outside the network block and the
// frequency line, the fallback text that names the failure.
std::string systemInfoText(const SystemInfoSources& sources);

}  // namespace quorral
