/*
 * Builds a plain-text report on the machine from uname, getifaddrs and the files below the given
 * proc and sys folders. The helpers for required figures throw when a file or key is missing, and
 * systemInfoText then drops its partial text and returns a short fallback report. The network
 * block and the frequency line catch their own errors, because containers and virtual links often
 * lack those figures. Building the report blocks the caller for the load sample, since processor
 * usage is the difference between two readings.
 */
#include "UserInterface/webui/systemInfo.h"


#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorral {

namespace fs = std::filesystem;

namespace {

// 1024 * 1024 * 1024, so the "GB" figures in the report are binary gigabytes.
constexpr double bytesPerGb = 1073741824.0;

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string localTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Reads to the end of the stream and does not ask for the size first, because procfs files report
// a size of 0.
std::string readText(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A "Key: value kB" figure of /proc/meminfo, in bytes.
std::uint64_t meminfoBytes(const std::string& meminfo, const std::string& key) {
    std::istringstream lines(meminfo);
    std::string line;
    while (std::getline(lines, line)) {
        // The key has to start the line and be followed by the colon, so a longer key that begins
        // the same way does not match.
        if (line.rfind(key + ":", 0) != 0) continue;
        std::istringstream fields(line.substr(key.size() + 1));
        std::uint64_t kilobytes = 0;
        // Extraction skips the padding and stops before the unit: "MemTotal:   2048 kB" gives
        // 2048, returned as 2097152 bytes.
        fields >> kilobytes;
        return kilobytes * 1024;
    }
    throw std::runtime_error("no " + key + " in meminfo");
}

// The first "cpu" line of /proc/stat: (busy, total) jiffies.
std::pair<std::uint64_t, std::uint64_t> cpuTimes(const fs::path& proc) {
    std::istringstream stat(readText(proc / "stat"));
    std::string label;
    // Takes the "cpu" label off the stream; the line with the sums over all processors comes first
    // in the file.
    stat >> label;
    std::uint64_t total = 0, idle = 0, value = 0;
    // A line with fewer than ten figures ends the loop early, as the next label does not parse as
    // a number.
    for (int field = 0; field < 10 && stat >> value; ++field) {
        total += value;
        if (field == 3 || field == 4) idle += value;  // idle and iowait
    }
    // For "cpu 100 0 50 800 50" followed by zeros, total is 1000, idle is 850 and busy comes to
    // 150. The counts run from boot, so they mean a current load only as a difference.
    return {total - idle, total};
}

std::time_t bootTime(const fs::path& proc) {
    std::istringstream lines(readText(proc / "stat"));
    std::string line;
    while (std::getline(lines, line)) {
        // The six characters of "btime " are cut off; the rest is the boot time in seconds since
        // the epoch.
        if (line.rfind("btime ", 0) == 0) return static_cast<std::time_t>(std::stoll(line.substr(6)));
    }
    throw std::runtime_error("no btime in stat");
}

struct CpuInfo {
    std::string modelName;
    unsigned logical = 0;
    unsigned physical = 0;
};

CpuInfo cpuInfo(const fs::path& proc) {
    CpuInfo info;
    std::istringstream lines(readText(proc / "cpuinfo"));
    std::string line, physicalId;
    // Core ids repeat from one processor package to the next, and the threads of one core repeat
    // the whole pair. The set of (physical id, core id) therefore counts real cores: one package
    // with 4 cores of 2 threads has 8 "processor" lines but 4 pairs.
    std::set<std::pair<std::string, std::string>> cores;
    // The text after the colon without leading blanks; empty when there is no colon or nothing
    // after it.
    auto valueOf = [](const std::string& l) {
        const auto colon = l.find(':');
        if (colon == std::string::npos) return std::string();
        const auto start = l.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : l.substr(start);
    };
    // "physical id" comes before "core id" in a processor's block, so `physicalId` already belongs
    // to the same processor when the pair is stored.
    while (std::getline(lines, line)) {
        if (line.rfind("processor", 0) == 0) ++info.logical;
        else if (line.rfind("model name", 0) == 0 && info.modelName.empty()) info.modelName = valueOf(line);
        else if (line.rfind("physical id", 0) == 0) physicalId = valueOf(line);
        else if (line.rfind("core id", 0) == 0) cores.emplace(physicalId, valueOf(line));
    }
    // Some architectures list no core ids; the logical count then stands in for the physical one.
    info.physical = cores.empty() ? info.logical : static_cast<unsigned>(cores.size());
    return info;
}

// An error here is written into the report in place of the rest of the block, so the sections
// after it still appear. That covers an exception from `localAddress` too.
void networkBlock(std::ostream& out, const SystemInfoSources& sources) {
    try {
        out << "Local IP Address: " << (sources.localAddress ? sources.localAddress() : "127.0.0.1") << "\n\n";
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) throw std::runtime_error("the interface list cannot be read");
        // Frees the list on each way out, exceptions included.
        std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> holder(list, &::freeifaddrs);
        // getifaddrs gives a node per address, so an interface can turn up several times. The map
        // gathers its lines, and `names` keeps the order of first appearance, which the map would
        // lose by sorting.
        std::vector<std::string> names;
        std::map<std::string, std::vector<std::string>> lines;
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            const std::string name = entry->ifa_name;
            if (!lines.count(name)) names.push_back(name);
            auto& own = lines[name];
            // The name is already recorded, so an interface without an address still gets its
            // heading and figures.
            if (entry->ifa_addr == nullptr) continue;
            char text[INET6_ADDRSTRLEN] = {0};
            if (entry->ifa_addr->sa_family == AF_INET) {
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
                own.push_back(std::string("  IPv4 Address: ") + text + "\n");
            } else if (entry->ifa_addr->sa_family == AF_INET6) {
                ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text,
                            sizeof text);
                own.push_back(std::string("  IPv6 Address: ") + text + "\n");
            }
        }
        for (const auto& name : names) {
            out << "\nInterface: " << name << "\n";
            for (const auto& line : lines[name]) out << line;
            try {
                const fs::path folder = sources.sys / "class" / "net" / name;
                // "mtu" and "operstate" are both read before the first figure is printed, so an
                // interface without these files shows just its heading and addresses.
                const std::string mtu = readText(folder / "mtu");
                long long speed = 0;
                try {
                    // A link of unknown speed can report -1, which is shown as 0.
                    speed = std::max(0LL, std::stoll(readText(folder / "speed")));
                } catch (const std::exception&) {
                    speed = 0;  // virtual links report no speed
                }
                std::string state = readText(folder / "operstate");
                // Compared by prefix because the file's text ends in a newline. "unknown" counts
                // as up: the loopback interface, for one, reports that while it works.
                const bool up = state.rfind("up", 0) == 0 || state.rfind("unknown", 0) == 0;
                out << "  Speed: " << speed << " Mb/s\n";
                out << "  MTU: " << std::stoll(mtu) << "\n";
                out << "  Status: " << (up ? "Up" : "Down") << "\n";
            } catch (const std::exception&) {
                // No statistics for this interface.
            }
        }
    } catch (const std::exception& e) {
        out << "Error retrieving network information: " << e.what() << "\n";
    }
}

std::string wordSize() { return std::to_string(sizeof(void*) * 8) + "bit"; }

std::string runtimeVersion() { return "C++ " + std::to_string(__cplusplus) + " (GCC " __VERSION__ ")"; }

std::string fallbackText(const std::string& failure) {
    std::ostringstream out;
    out << "Error collecting system information: " << failure << "\n";
    // Zeroed first, so the names print as empty strings should uname fail; that may be the very
    // failure being reported.
    utsname names{};
    ::uname(&names);
    out << "Basic OS info: " << names.sysname << "-" << names.release << "-" << names.machine << "\n";
    out << "Architecture: " << wordSize() << "\n";
    out << "Machine: " << names.machine << "\n";
    out << "Runtime Version: " << runtimeVersion() << "\n";
    std::error_code ec;
    // With `ec` given, an unreadable link prints as an empty path and does not throw out of the
    // fallback.
    out << "Executable Path: " << fs::read_symlink("/proc/self/exe", ec).string() << "\n";
    return out.str();
}

}  // namespace

// A negative span, possible when the clock is set back, counts as 0. For 93784 s: 1 day leaves
// 7384 s, which is 2 h, 3 min and 4 s, so the text is "1 day, 2:03:04".
std::string uptimeText(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const auto days = seconds / 86400;
    const auto rest = seconds % 86400;
    char clock[32];
    std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest % 3600 / 60), static_cast<long long>(rest % 60));
    if (days == 0) return clock;
    return std::to_string(days) + (days == 1 ? " day, " : " days, ") + clock;
}

std::string systemInfoText(const SystemInfoSources& sources) {
    try {
        std::ostringstream out;
        out << "=== System Information ===\n\n";
        out << "Date and Time: " << localTime(std::time(nullptr)) << "\n";
        utsname names{};
        if (::uname(&names) != 0) throw std::runtime_error("uname failed");
        out << "Operating System: " << names.sysname << " " << names.release << " " << names.version << "\n";
        out << "Machine: " << names.machine << "\n";
        out << "Architecture: " << wordSize() << "\n";
        out << "System Type: 64-bit\n";
        const CpuInfo cpu = cpuInfo(sources.proc);
        out << "Processor: " << cpu.modelName << "\n";

        out << "\n=== Memory Information ===\n";
        const std::string meminfo = readText(sources.proc / "meminfo");
        const auto total = meminfoBytes(meminfo, "MemTotal");
        const auto available = meminfoBytes(meminfo, "MemAvailable");
        out << "Total Memory: " << fixed(total / bytesPerGb, 2) << " GB\n";
        out << "Available Memory: " << fixed(available / bytesPerGb, 2) << " GB\n";
        // The check of `total` avoids a division by zero. With 16 GB in total and 4 GB available
        // the line shows 75.0%.
        out << "Memory Usage: " << fixed(total ? 100.0 * (total - available) / total : 0.0, 1) << "%\n";
        out << "Swap Memory Total: " << fixed(meminfoBytes(meminfo, "SwapTotal") / bytesPerGb, 2) << " GB\n";

        out << "\n=== Network Information ===\n";
        networkBlock(out, sources);

        out << "\n=== Runtime Information ===\n";
        out << "Runtime Version: " << runtimeVersion() << "\n";
        out << "Implementation: libstdc++ " << __GLIBCXX__ << "\n";
        out << "Compiler: GCC " << __VERSION__ << "\n";
        out << "Build: " << __DATE__ << " " << __TIME__ << "\n";

        out << "\n=== System Metrics ===\n";
        out << "CPU Count (Physical): " << cpu.physical << "\n";
        out << "CPU Count (Logical): " << cpu.logical << "\n";
        try {
            const fs::path freq = sources.sys / "devices" / "system" / "cpu" / "cpu0" / "cpufreq";
            // cpufreq gives kHz, so 2400000 becomes 2400.00 MHz. The three files are read before
            // the line is printed, so it appears complete or not at all.
            const double current = std::stod(readText(freq / "scaling_cur_freq")) / 1000.0;
            const double minimum = std::stod(readText(freq / "cpuinfo_min_freq")) / 1000.0;
            const double maximum = std::stod(readText(freq / "cpuinfo_max_freq")) / 1000.0;
            out << "CPU Frequency: Current=" << fixed(current, 2) << "MHz, Min=" << fixed(minimum, 2)
                << "MHz, Max=" << fixed(maximum, 2) << "MHz\n";
        } catch (const std::exception&) {
            // No frequency figures on this system.
        }
        // If busy time grows by 50 between the two readings and total time by 400, the load is
        // 12.5%. A sample too short for the counters to move gives 0.0 by way of the check on
        // `totalDelta`.
        const auto before = cpuTimes(sources.proc);
        std::this_thread::sleep_for(sources.loadSample);
        const auto after = cpuTimes(sources.proc);
        const auto totalDelta = after.second - before.second;
        const double load = totalDelta ? 100.0 * (after.first - before.first) / totalDelta : 0.0;
        out << "CPU Usage: " << fixed(load, 1) << "%\n";
        const std::time_t boot = bootTime(sources.proc);
        out << "\nSystem Boot Time: " << localTime(boot) << "\n";
        out << "System Uptime: " << uptimeText(static_cast<std::int64_t>(std::time(nullptr) - boot)) << "\n";
        return out.str();
    } catch (const std::exception& e) {
        return fallbackText(e.what());
    }
}

}  // namespace quorral
