// The recent-values store at full size: 100 instruments with an hour of
// one-second readings each (360 000 readings).
//
// - BM_Feed742FullHour: every reading put on the queue; timed until the
//   consumer has stored the last one in memory and in buffer.db. Reports
//   readings/s (target >= 50 000), the resident memory the stored history
//   adds per reading (target <= 1 KB) and the bytes of buffer.db per row
//   (target <= 600 B).
// - BM_ReadFullHistory: get_allBuffer of one instrument of the full store
//   (3600 entries); p50 and p99 per call. Target: p50 <= 5 ms.
// - BM_ResultsHistoryReply: the "getResultsHistory" reply entry of one
//   instrument for a period of 3600 over the full store, built and written
//   as JSON text; p50 and p99 (wall), and p50 of the CPU time. Target:
//   p50 <= 20 ms.
// - BM_ResultsHistoryByReadings: the same entry made by making every reading
//   again (as the spectrum history is made), for comparison in one run.
// - BM_Restart: a new store on a buffer.db of 100 instruments x 3600 rows,
//   as after a restart, until it is up (API up after it). Target: <= 3 s.
// - BM_HistoryOfManyInstruments/3600 and /60: "getResultsHistory" of one
//   result for 200 instruments with a full hour each, over 3600 s and 60 s:
//   the action and the reply text as sent, p50 wall and CPU, beside
//   nlohmann's dump() of the same reply. Targets: 3600 s <= 500 ms, 60 s <=
//   30 ms. Run alone with --benchmark_filter=ManyInstruments.
// - BM_Feed627Fft: 10 instruments x 3600 readings of a vibration meter in
//   FFT mode (4800 bands); memory per stored reading (target <= 12 KB) and
//   buffer.db bytes per row (target <= 12 KB).
//
// The readings are made once per instrument and kind of second (a pool of
// 13 per instrument) and put on the queue again and again: the store keeps
// its own compact copy of each, so what the run adds is the store's alone.
// The replies are written as the instruments write them (one decimal); the
// spectrum levels are whole centi-dB as the instruments send them. The
// store's clock is the computer's, spread over the hour (100 readings per
// second); no NTP server is asked.
#include "Measurement/lastValueContainer.h"
#include "Measurement/measurement.h"
#include "Measurement/storedMeasurement.h"
#include "common/jsonText.h"
#include "requestActions/historyRecord.h"
#include "requestActions/resultValues.h"
#include "requestActions/getResultsHistory.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/resultsHistory.h"
#include "dispatch/Request.h"

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorral;
namespace fs = std::filesystem;

constexpr int instruments = 100;
constexpr int seconds = 3600;
constexpr int variants = 13;

// The local clock advances by 1/perSecond of a second at each call, so that
// the readings spread over the hour as with perSecond instruments.
class BenchClock : public StoreClock {
public:
    BenchClock(double base, int perSecond, long start = 0) : base_(base), perSecond_(perSecond), calls_(start) {}
    double localNow() override { return base_ + static_cast<double>(calls_++) / perSecond_; }
    double sourceNow() override { return base_ + static_cast<double>(calls_.load()) / perSecond_; }

private:
    double base_;
    int perSecond_;
    std::atomic<long> calls_;
};

std::string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string resultReply(int profileCount, const char* letters, double base) {
    std::string reply = "#2";
    for (int p = 1; p <= profileCount; ++p) {
        reply += ',';
        reply += std::to_string(p);
        int i = 0;
        for (const char* letter = letters; *letter; ++letter) {
            reply += ',';
            reply += *letter;
            reply += oneDecimal(base + p + 0.7 * i++);
        }
    }
    return reply + ";";
}

RawSpectrum spectrum(int bands, int second, bool fft) {
    RawSpectrum s;
    s.levels.reserve(static_cast<std::size_t>(bands));
    for (int i = 0; i < bands; ++i) s.levels.push_back(static_cast<std::int16_t>(3000 + (i * 37 + second * 11) % 4000) / 100.0);
    s.fftSeparation = fft ? 0.625 : 0.0;
    s.fft = fft;
    return s;
}

std::shared_ptr<DeviceInfo> identity(int instrument, const char* type) {
    auto info = std::make_shared<DeviceInfo>();
    info->serial = "S" + std::to_string(100000 + instrument);
    info->type = type;
    info->subtype = "3";
    info->firmware = "1.02";
    info->name = std::string("KV ") + type;
    return info;
}

// A sound meter's reading: three profiles of ten results, current and
// averaged, and a 36-band third-octave spectrum.
// The reading of a 742 at `second` with the given current and averaged levels.
std::shared_ptr<const Measurement> sound742(const std::shared_ptr<DeviceInfo>& info, int second, double current,
                                            double averaged) {
    auto m = std::make_shared<Measurement>(MeasurementArgs{
        .values = resultReply(3, "PMNSRUYZgh", current),
        .deviceInfo = info,
        .general = "#1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,J3:1,J3:2,J3:3,L1,f2,D1s,Xa2,X;",
        .averaged = resultReply(3, "PMNSRUYZgh", averaged),
        .spectrumval = spectrum(36, second, false),
        .spectrumtype = "3",
        .status = "1",
        .rollingtimes = {60, 3600}});
    m->parse();
    return m;
}

std::shared_ptr<const Measurement> reading742(const std::shared_ptr<DeviceInfo>& info, int second) {
    return sound742(info, second, 40 + second % 13, 50 + second % 11);
}

// A vibration meter in FFT mode: three axes of five results and 4800 bands.
std::shared_ptr<const Measurement> reading627(const std::shared_ptr<DeviceInfo>& info, int second) {
    auto m = std::make_shared<Measurement>(MeasurementArgs{.values = resultReply(3, "RPMQO", 80 + second % 13),
                                                           .deviceInfo = info,
                                                           .general = "#1,F2:3;",
                                                           .averaged = resultReply(3, "RPMQO", 70 + second % 11),
                                                           .spectrumval = spectrum(4800, second, true),
                                                           .spectrumtype = "6",
                                                           .status = "1",
                                                           .measurementType = MeasurementType::VIBRATION});
    m->parse();
    return m;
}

using Maker = std::shared_ptr<const Measurement> (*)(const std::shared_ptr<DeviceInfo>&, int);

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

std::uintmax_t fileBytes(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "quorral-bench-store-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// CPU time of the whole process (every thread), in seconds: the machine is
// shared, so the wall time alone says little.
double processCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// CPU time of the calling thread, in milliseconds.
double threadCpuMillis() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Fed {
    double cpuSeconds = 0;
    double seconds = 0;
    double bytesPerReading = 0;
    double fileBytesPerRow = 0;
};

// Feeds count instruments x an hour of readings of one kind through the
// queue of store; the pool is made before the memory is first measured.
Fed feed(LastValueContainer& store, const fs::path& folder, int count, const char* type, Maker make) {
    std::vector<std::vector<std::shared_ptr<const Measurement>>> pool(static_cast<std::size_t>(count));
    std::vector<std::shared_ptr<DeviceInfo>> identities;
    for (int i = 0; i < count; ++i) {
        identities.push_back(identity(i, type));
        for (int v = 0; v < variants; ++v) pool[i].push_back(make(identities.back(), v));
    }
    const auto last = make(identities.back(), 0);
    const long before = residentBytes();
    const double cpuBefore = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < seconds; ++s) {
        for (int i = 0; i < count; ++i) {
            if (s == seconds - 1 && i == count - 1) {
                store.Queue.put(last);
            } else {
                store.Queue.put(pool[i][s % variants]);
            }
        }
    }
    const auto stored = [&] {
        try {
            return store[last->context.deviceInfo->serial] == last;
        } catch (const std::out_of_range&) {
            return false;
        }
    };
    while (!stored()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Fed fed;
    fed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fed.cpuSeconds = processCpuSeconds() - cpuBefore;
    const double total = static_cast<double>(count) * seconds;
    fed.bytesPerReading = static_cast<double>(residentBytes() - before) / total;
    fed.fileBytesPerRow =
        static_cast<double>(fileBytes(folder / "buffer.db") + fileBytes(folder / "buffer.db-wal")) / total;
    return fed;
}

// The full store of 742 readings, kept for the benchmarks after the feed.
struct FullStore {
    Folder folder;
    double base = nowSeconds();
    std::unique_ptr<LastValueContainer> store;
};

FullStore& full() {
    static FullStore state;
    return state;
}

void BM_Feed742FullHour(benchmark::State& state) {
    FullStore& f = full();
    for (auto _ : state) {
        f.store = std::make_unique<LastValueContainer>(f.folder.path, std::make_shared<BenchClock>(f.base, instruments));
        const Fed fed = feed(*f.store, f.folder.path, instruments, "742", &reading742);
        state.SetIterationTime(fed.seconds);
        state.counters["readings_per_s"] = instruments * seconds / fed.seconds;
        state.counters["cpu_us_per_reading"] = fed.cpuSeconds * 1e6 / (instruments * seconds);
        state.counters["bytes_per_reading"] = fed.bytesPerReading;
        state.counters["db_bytes_per_row"] = fed.fileBytesPerRow;
    }
}
BENCHMARK(BM_Feed742FullHour)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

std::vector<double> sortedMillis(std::vector<double> millis) {
    std::sort(millis.begin(), millis.end());
    return millis;
}

void BM_ReadFullHistory(benchmark::State& state) {
    FullStore& f = full();
    if (!f.store) {
        state.SkipWithError("needs BM_Feed742FullHour first");
        return;
    }
    const std::string serial = identity(42, "742")->serial;
    std::vector<double> millis;
    std::size_t entries = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto history = f.store->get_allBuffer(serial);
        benchmark::DoNotOptimize(history.data());
        entries = history.size();
        history.clear();
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    millis = sortedMillis(std::move(millis));
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p99_ms"] = millis[millis.size() * 99 / 100];
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ReadFullHistory)->Iterations(2000)->Unit(benchmark::kMillisecond);

// The "getResultsHistory" entry of instrument 42 over the full store, for a
// period of 3600, as JSON text.
using ReplyEntry = std::string (*)(const std::vector<HistoryEntry>& window, const std::string& serial);

std::string entryFromCompactEntries(const std::vector<HistoryEntry>& window, const std::string& serial) {
    const ResultsChoice choice{
        .average = false,
        .results = Json(),
        .vibrationsDB = false,
        .failureText = "Error processing historical measurement for device ",
    };
    return resultsHistoryText(window, serial, choice);
}

std::string entryFromReadings(const std::vector<HistoryEntry>& window, const std::string& serial) {
    const HistorySource source{
        .values = [](const Measurement& reading) -> std::optional<ValueList> {
            return selectResults(Measurement::getValues(reading.values), Json());
        },
        .vibrationsDB = false,
        .failureText = "Error processing historical measurement for device ",
    };
    return replyText(historyRecord(window, serial, source));
}

std::string replyOf(const std::string& entry) { return "{\"Response\": [" + entry + "]}"; }

void replyBench(benchmark::State& state, ReplyEntry build) {
    FullStore& f = full();
    if (!f.store) {
        state.SkipWithError("needs BM_Feed742FullHour first");
        return;
    }
    const std::string serial = identity(42, "742")->serial;
    std::vector<double> millis;
    std::vector<double> cpuMillis;
    std::string text;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuMillis();
        text = replyOf(build(historyWindow(f.store->get_allBuffer(serial), 3600), serial));
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        cpuMillis.push_back(threadCpuMillis() - cpuStart);
    }
    millis = sortedMillis(std::move(millis));
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p99_ms"] = millis[millis.size() * 99 / 100];
    state.counters["p50_cpu_ms"] = sortedMillis(std::move(cpuMillis))[millis.size() / 2];
    state.counters["reply_bytes"] = static_cast<double>(text.size());
    if (build != &entryFromCompactEntries) {
        const auto window = historyWindow(f.store->get_allBuffer(serial), 3600);
        const auto fast = replyOf(entryFromCompactEntries(window, serial));
        state.counters["same_text"] = fast == text ? 1 : 0;
    }
}

void BM_ResultsHistoryReply(benchmark::State& state) { replyBench(state, &entryFromCompactEntries); }
BENCHMARK(BM_ResultsHistoryReply)->Iterations(20)->Unit(benchmark::kMillisecond);

// The same entry made as the spectrum history makes its entries (every
// reading made again), for comparison in the same run; same_text is 1 when
// both texts are the same.
void BM_ResultsHistoryByReadings(benchmark::State& state) { replyBench(state, &entryFromReadings); }
BENCHMARK(BM_ResultsHistoryByReadings)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_Restart(benchmark::State& state) {
    FullStore& f = full();
    if (!f.store) {
        state.SkipWithError("needs BM_Feed742FullHour first");
        return;
    }
    f.store->stop();
    f.store.reset();
    const double total = static_cast<double>(instruments) * seconds;
    for (auto _ : state) {
        // The restart comes right after the stored hour (a clock that stands nearly still).
        auto clock = std::make_shared<BenchClock>(f.base + seconds, 1'000'000);
        const double cpuBefore = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        auto store = std::make_unique<LastValueContainer>(f.folder.path, clock);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["cpu_s"] = processCpuSeconds() - cpuBefore;
        state.SetIterationTime(elapsed);
        state.counters["rows"] = total;
        state.counters["entries_loaded"] = static_cast<double>(store->get_allBuffer(identity(42, "742")->serial).size());
        state.counters["us_per_row"] = elapsed * 1e6 / total;
    }
}
BENCHMARK(BM_Restart)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- the history of many instruments --------------------------------------

// 200 instruments with a full hour each, their readings varying over 97
// kinds of second (results with one decimal, as the instruments send them).
constexpr int manyInstruments = 200;
constexpr int manyVariants = 97;

std::shared_ptr<const Measurement> varied742(const std::shared_ptr<DeviceInfo>& info, int second) {
    const double base = 30.0 + 0.1 * ((second * 37 + std::stoi(info->serial.substr(1)) * 11) % 500);
    return sound742(info, second, base, base + 5);
}

struct ManyStore {
    Folder folder;
    std::unique_ptr<LastValueContainer> store;
    std::string result;  // the one result asked for
};

ManyStore& many() {
    static ManyStore state = [] {
        ManyStore made;
        made.store = std::make_unique<LastValueContainer>(
            made.folder.path, std::make_shared<BenchClock>(nowSeconds() - seconds, manyInstruments));
        std::vector<std::shared_ptr<const Measurement>> pool;
        std::vector<std::shared_ptr<DeviceInfo>> identities;
        for (int i = 0; i < manyInstruments; ++i) identities.push_back(identity(i, "742"));
        for (int s = 0; s < seconds; ++s) {
            for (int i = 0; i < manyInstruments; ++i) {
                if (s < manyVariants) pool.push_back(varied742(identities[i], s));
                made.store->Queue.put(pool[static_cast<std::size_t>((s % manyVariants) * manyInstruments + i)]);
            }
        }
        while (made.store->Queue.size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        made.result = pool.front()->values.at(1).at(1)->name();
        return made;
    }();
    return state;
}

// "getResultsHistory" of one result for every instrument over a period
// (the argument, in seconds): the action and the reply text as sent, beside
// nlohmann's dump() of the same reply (the floor of writing it).
void BM_HistoryOfManyInstruments(benchmark::State& state) {
    ManyStore& m = many();
    setResultStore(m.store.get());
    getHistoricalResultsAction action;
    const Json command{{"Request", "getResultsHistory"},
                       {"Params", {{"period", state.range(0)}, {"results", Json::array({m.result})}}}};
    std::vector<double> millis, cpuMillis, dumpMillis;
    std::size_t bytes = 0;
    bool same = true;
    for (auto _ : state) {
        Request request(command, "127.0.0.1");
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuMillis();
        action.execute(request, ActionArgs{});
        request.process_response();
        const std::string log = request.replyLogText(Request::logReplyLimit);
        const std::string text = request.get_response_to_send();
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        cpuMillis.push_back(threadCpuMillis() - cpuStart);
        bytes = text.size();
        const Json tree = request.get_response();
        const auto dumpStart = std::chrono::steady_clock::now();
        const std::string dumped = tree.dump(-1, ' ', true);
        dumpMillis.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - dumpStart).count());
        same = same && Json::parse(dumped) == Json::parse(text);
    }
    setResultStore(nullptr);
    state.counters["p50_ms"] = sortedMillis(millis)[millis.size() / 2];
    state.counters["p50_cpu_ms"] = sortedMillis(cpuMillis)[cpuMillis.size() / 2];
    state.counters["dump_p50_ms"] = sortedMillis(dumpMillis)[dumpMillis.size() / 2];
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.counters["same_reply"] = same ? 1 : 0;
}
BENCHMARK(BM_HistoryOfManyInstruments)->Arg(3600)->Arg(60)->Iterations(9)->Unit(benchmark::kMillisecond);

void BM_Feed627Fft(benchmark::State& state) {
    full().store.reset();
    constexpr int count = 10;
    for (auto _ : state) {
        Folder folder;
        LastValueContainer store(folder.path, std::make_shared<BenchClock>(nowSeconds(), count));
        const Fed fed = feed(store, folder.path, count, "627", &reading627);
        state.SetIterationTime(fed.seconds);
        state.counters["readings_per_s"] = count * seconds / fed.seconds;
        state.counters["cpu_us_per_reading"] = fed.cpuSeconds * 1e6 / (count * seconds);
        state.counters["bytes_per_reading"] = fed.bytesPerReading;
        state.counters["db_bytes_per_row"] = fed.fileBytesPerRow;
    }
}
BENCHMARK(BM_Feed627Fft)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
