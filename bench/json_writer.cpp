// Times the reply writer against nlohmann's dump() on a typical large reply:
// 10 instruments with 40 results each, every result {"name", "value", "unit"}
// with some non-ASCII units, plus a few string and integer members per
// instrument. The target: replyText within 1.5x of nlohmann's compact dump().
#include "common/jsonText.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using quorral::Json;

// Built from loop indices alone, with no random or clock input, so that every benchmark below
// serialises identical content and their times can be compared.
Json typicalReply() {
    // The literals are split after some escapes because a hex escape takes in every hex digit that
    // follows: without the break, the C of the degree unit would become part of \xb0.
    static const char* const kUnits[] = {"dB", "m/s\xc2\xb2", "\xc2\xb0" "C", "Hz", "m/s", "%", "Pa", "\xc2\xb5m"};
    static const char* const kNames[] = {"LAeq", "LAFmax", "LCpeak", "aRMS", "aPeak", "temperature", "humidity", "f0"};
    Json reply = Json::object();
    reply["type"] = "measurementResults";
    reply["requestId"] = 4711;
    Json instruments = Json::array();
    for (int i = 0; i < 10; ++i) {
        Json inst = Json::object();
        inst["id"] = "instrument-" + std::to_string(i);
        inst["model"] = i % 2 ? "Sound level meter class 1" : "Vibration meter VM-3";
        inst["serial"] = 100000 + i * 37;
        inst["firmware"] = "4.2." + std::to_string(i);
        // Instruments 0, 3, 6 and 9 get the non-ASCII location, the other six the plain one.
        inst["location"] = i % 3 ? "Hall B / north wall" : "Stra\xc3\x9f" "e 12, Messpunkt \xe2\x80\x9e" "A\xe2\x80\x9c";
        inst["battery"] = 87 - i;
        // The unsigned type makes nlohmann store this as an unsigned number, whereas the int
        // members are stored as signed ones, so the reply holds both kinds.
        inst["uptimeSeconds"] = std::uint64_t{86400} * static_cast<std::uint64_t>(i + 1);
        Json results = Json::array();
        for (int r = 0; r < 40; ++r) {
            Json result = Json::object();
            result["name"] = std::string(kNames[r % 8]) + "_" + std::to_string(r);
            result["value"] = 12.5 + r * 1.37 + i * 0.013;
            // Adding i shifts the units against the names from one instrument to the next: result
            // 0 has "dB" on instrument 0 and "m/s²" on instrument 1. Three of the eight units are
            // non-ASCII, which gives 15 of the 40 results per instrument.
            result["unit"] = kUnits[(r + i) % 8];
            results.push_back(std::move(result));
        }
        inst["results"] = std::move(results);
        instruments.push_back(std::move(inst));
    }
    reply["instruments"] = std::move(instruments);
    return reply;
}

// Built on the first call and then shared. The benchmarks call it ahead of their timing loops, so
// the construction is not measured.
const Json& reply() {
    static const Json value = typicalReply();
    return value;
}

void BM_ReplyText(benchmark::State& state) {
    const Json& v = reply();
    size_t bytes = 0;
    for (auto _ : state) {
        // A new string each iteration, so its allocation and growth are part of the time.
        std::string text = quorral::replyText(v);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReplyText);

void BM_AppendReplyTextReused(benchmark::State& state) {
    const Json& v = reply();
    std::string text;
    for (auto _ : state) {
        // Keeps the buffer's capacity in the usual libraries, so later iterations mostly time the
        // writing alone. Without it the text would grow with each iteration.
        text.clear();
        quorral::appendReplyText(text, v);
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    // The last iteration's text is still there, as clearing happens at the start of an iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendReplyTextReused);

void BM_FileText(benchmark::State& state) {
    const Json& v = reply();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = quorral::fileText(v);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FileText);

void BM_NlohmannDump(benchmark::State& state) {
    const Json& v = reply();
    size_t bytes = 0;
    for (auto _ : state) {
        // By default compact, with non-ASCII characters left as UTF-8.
        std::string text = v.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump);

void BM_NlohmannDumpEnsureAscii(benchmark::State& state) {
    const Json& v = reply();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = v.dump(-1, ' ', true);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDumpEnsureAscii);

}  // namespace

BENCHMARK_MAIN();
