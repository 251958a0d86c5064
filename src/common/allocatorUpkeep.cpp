#include "common/allocatorUpkeep.h"

#include "common/stoppableSleep.h"
#include "common/threadName.h"

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string_view>

namespace quorral {

namespace {

// glibc fixes its arena limit the first time a thread needs an arena of its
// own, so the bound must come before the first thread: this runs before the
// program's static initialisers (their constructors have no priority).
__attribute__((constructor(101))) void boundArenas() { mallopt(M_ARENA_MAX, allocatorArenaLimit); }

std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace

std::uint64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        constexpr std::string_view key = "VmRSS:";
        if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;  // "  1234 kB"
    }
    return 0;
}

HeapFigures heapFigures() {
    const struct mallinfo2 info = mallinfo2();
    HeapFigures figures;
    figures.inUseBytes = info.uordblks + info.hblkhd;
    figures.freeBytes = info.fordblks;
    figures.residentBytes = residentBytes();
    return figures;
}

std::string heapFiguresText(const HeapFigures& figures) {
    return "heap: in use " + mebibytes(figures.inUseBytes) + " MiB, free " + mebibytes(figures.freeBytes) +
           " MiB, resident " + mebibytes(figures.residentBytes) + " MiB; the trim gave back " +
           mebibytes(figures.releasedBytes) + " MiB in " + std::to_string(figures.trimTime.count() / 1000) + " ms";
}

HeapFigures AllocatorUpkeep::trim() {
    const std::uint64_t before = residentBytes();
    const auto started = std::chrono::steady_clock::now();
    malloc_trim(0);
    const auto took = std::chrono::steady_clock::now() - started;
    HeapFigures figures = heapFigures();
    figures.trimTime = std::chrono::duration_cast<std::chrono::microseconds>(took);
    figures.releasedBytes = before > figures.residentBytes ? before - figures.residentBytes : 0;
    return figures;
}

AllocatorUpkeep::AllocatorUpkeep(Report report, std::chrono::milliseconds period)
    : thread_([report = std::move(report), period](std::stop_token stop) {
          nameThisThread("heap-upkeep");
          while (sleepUnlessStopped(stop, period)) {
              const HeapFigures figures = trim();
              try {
                  if (report) report(figures);
              } catch (...) {
                  // A report that fails (a full disk under the log) costs
                  // this report alone; the trims go on.
              }
          }
      }) {}

AllocatorUpkeep::~AllocatorUpkeep() {
    thread_.request_stop();
    thread_.join();
}

}  // namespace quorral
