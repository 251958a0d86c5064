// The main of a benchmark program that takes whole-number flags of its own
// ("--name=<n>") before Google Benchmark's flags.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorral::bench {

// `flags`: each flag's prefix ("--rows=") and what takes its value; a taker
// answers false for a value it cannot use, and the program then ends with 2.
using BenchFlag = std::pair<std::string_view, std::function<bool(long long)>>;

inline int runBenchmarks(int argc, char** argv, const std::vector<BenchFlag>& flags) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        bool taken = false;
        for (const auto& [prefix, take] : flags) {
            if (arg.substr(0, prefix.size()) != prefix) continue;
            if (!take(std::atoll(argv[i] + prefix.size()))) return 2;
            taken = true;
            break;
        }
        if (!taken) rest.push_back(argv[i]);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace quorral::bench
