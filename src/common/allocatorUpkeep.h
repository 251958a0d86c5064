#pragma once
// The heap of a program of several hundred threads (pollers, request
// threads, the threads one request starts side by side). Left alone, glibc
// gives a thread that finds the arenas busy an arena of its own, up to
// eight per core, and memory freed in one arena serves only that arena and
// mostly stays resident: the resident size drifts to several times the heap
// in use. Two settings keep it close:
//
// - The arenas are bounded (allocatorArenaLimit). The bound is set when the
//   program is loaded, before any static initialiser of the program runs,
//   so that it holds for every thread, also one started before main; the
//   program's one use of AllocatorUpkeep links it in.
// - AllocatorUpkeep gives the free memory of every arena back to the system
//   once a period (malloc_trim) on a thread of its own ("heap-upkeep") and
//   reports the heap's figures each time.
//
// Under AddressSanitizer the sanitizer's allocator stands in for glibc's:
// the settings then do nothing and the heap figures are glibc's, near zero.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace quorral {

inline constexpr int allocatorArenaLimit = 4;

struct HeapFigures {
    std::uint64_t inUseBytes = 0;      // allocated: mallinfo2 uordblks + hblkhd
    std::uint64_t freeBytes = 0;       // free inside the arenas: mallinfo2 fordblks
    std::uint64_t residentBytes = 0;   // the process's resident size (VmRSS), after the trim
    std::uint64_t releasedBytes = 0;   // by how much the trim lowered the resident size
    std::chrono::microseconds trimTime{0};
};

// The figures now, without a trim.
HeapFigures heapFigures();
// The resident size of this process (VmRSS), 0 when it cannot be read.
std::uint64_t residentBytes();
// "heap: in use 812.4 MiB, free 40.1 MiB, resident 900.2 MiB; the trim gave
// back 12.0 MiB in 35 ms"
std::string heapFiguresText(const HeapFigures& figures);

class AllocatorUpkeep {
public:
    using Report = std::function<void(const HeapFigures&)>;

    // Starts the thread: a trim and a report each `period`, the first one
    // period after the start.
    explicit AllocatorUpkeep(Report report, std::chrono::milliseconds period = std::chrono::minutes(1));
    // Stops the thread at once (a trim under way ends first) and joins it.
    ~AllocatorUpkeep();
    AllocatorUpkeep(const AllocatorUpkeep&) = delete;
    AllocatorUpkeep& operator=(const AllocatorUpkeep&) = delete;

    // One trim, with its figures; what the thread does each period.
    static HeapFigures trim();

private:
    std::jthread thread_;
};

}  // namespace quorral
