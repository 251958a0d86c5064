// The recent-values store at full size: 100 instruments with an hour of
// one-second readings each (360 000 readings).
//
// - BM_FeedFullHour: every reading put on the queue; timed until the
//   consumer has stored the last one in memory and in buffer.db. Reports
//   readings/s and the memory the full store holds (resident size added
//   while the readings were made and stored).
// - BM_ReadFullHistory: get_allBuffer of one instrument of the full store
//   (3600 entries); reports p50 and p99 per call. Target: p50 <= 5 ms.
// - BM_ReloadTenMinutes: a new store on a buffer.db of 100 instruments x
//   600 s, as after a restart: every row read and decoded; reports the time
//   per row and what a full hour comes to.
//
// The full store takes about 8 GiB of memory; the run needs about 9 GiB free.
//
// The reading is a sound meter's: three profiles of ten results, current
// and averaged, and a 36-band third-octave spectrum. The store's clock is
// the computer's, spread over the hour (100 readings per second); no NTP
// server is asked.
#include "Measurement/lastValueContainer.h"
#include "Measurement/measurement.h"
#include "Measurement/storedMeasurement.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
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

// The local clock advances by a hundredth of a second at each reading, so
// that the 360 000 readings spread over the hour as with 100 instruments.
class BenchClock : public StoreClock {
public:
    explicit BenchClock(double base, long start = 0) : base_(base), calls_(start) {}
    double localNow() override { return base_ + static_cast<double>(calls_++) / instruments; }
    double sourceNow() override { return base_ + static_cast<double>(calls_.load()) / instruments; }
    long calls() const { return calls_; }

private:
    double base_;
    std::atomic<long> calls_;
};

std::string resultReply(int profileCount, double base) {
    static const char* const letters[] = {"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "h"};
    std::string reply = "#2";
    for (int p = 1; p <= profileCount; ++p) {
        reply += ',';
        reply += std::to_string(p);
        int i = 0;
        for (const char* letter : letters) {
            reply += ',';
            reply += letter;
            reply += std::to_string(base + p + 0.1 * i++);
        }
    }
    return reply + ";";
}

std::shared_ptr<const Measurement> makeReading(const std::shared_ptr<DeviceInfo>& info, int second) {
    RawSpectrum spectrum;
    for (int i = 0; i < 36; ++i) spectrum.levels.push_back(30.0 + i * 0.25 + second % 7);
    spectrum.fftSeparation = 0.0;
    spectrum.fft = false;
    auto m = std::make_shared<Measurement>(MeasurementArgs{.values = resultReply(3, 40 + second % 13),
                                                           .deviceInfo = info,
                                                           .general = "#1,F2:1,F3:2,F4:3,C1:1,C2:2,C3:3,J3:1,f2,D1s,Xa2,X;",
                                                           .averaged = resultReply(3, 50 + second % 11),
                                                           .spectrumval = std::move(spectrum),
                                                           .spectrumtype = "3",
                                                           .status = "1",
                                                           .rollingtimes = {60, 3600}});
    m->parse();
    return m;
}

std::string serialOf(int instrument) {
    std::string serial = "S";
    serial += std::to_string(100000 + instrument);
    return serial;
}

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

struct FullStore {
    fs::path folder;
    double base = 0;
    std::shared_ptr<BenchClock> clock;
    std::unique_ptr<LastValueContainer> store;

    FullStore() {
        std::string pattern = (fs::temp_directory_path() / "quorral-bench-store-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        base = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    ~FullStore() {
        store.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

FullStore& full() {
    static FullStore state;
    return state;
}

void BM_FeedFullHour(benchmark::State& state) {
    FullStore& f = full();
    for (auto _ : state) {
        const long before = residentBytes();
        f.clock = std::make_shared<BenchClock>(f.base);
        f.store = std::make_unique<LastValueContainer>(f.folder, f.clock);

        std::vector<std::shared_ptr<DeviceInfo>> identities;
        for (int i = 0; i < instruments; ++i) {
            auto info = std::make_shared<DeviceInfo>();
            info->serial = serialOf(i);
            info->type = "742";
            info->name = "KV 742";
            identities.push_back(info);
        }
        std::vector<std::shared_ptr<const Measurement>> readings;
        readings.reserve(static_cast<std::size_t>(instruments) * seconds);
        for (int s = 0; s < seconds; ++s) {
            for (int i = 0; i < instruments; ++i) readings.push_back(makeReading(identities[i], s));
        }

        const auto last = readings.back();
        const auto lastSerial = last->context.deviceInfo->serial;
        const auto stored = [&] {
            try {
                return (*f.store)[lastSerial] == last;
            } catch (const std::out_of_range&) {
                return false;
            }
        };
        const auto start = std::chrono::steady_clock::now();
        for (auto& r : readings) f.store->Queue.put(std::move(r));
        while (!stored()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        readings.clear();
        readings.shrink_to_fit();

        const double bytes = static_cast<double>(residentBytes() - before);
        const double total = static_cast<double>(instruments) * seconds;
        state.counters["readings_per_s"] = total / elapsed;
        state.counters["store_MiB"] = bytes / (1024.0 * 1024.0);
        state.counters["bytes_per_reading"] = bytes / total;
        state.counters["buffer_db_MiB"] =
            static_cast<double>(fs::file_size(f.folder / "buffer.db") +
                                (fs::exists(f.folder / "buffer.db-wal") ? fs::file_size(f.folder / "buffer.db-wal") : 0)) /
            (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_FeedFullHour)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ReadFullHistory(benchmark::State& state) {
    FullStore& f = full();
    if (!f.store) {
        state.SkipWithError("needs BM_FeedFullHour first");
        return;
    }
    const std::string serial = serialOf(42);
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
    std::sort(millis.begin(), millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p99_ms"] = millis[millis.size() * 99 / 100];
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ReadFullHistory)->Iterations(2000)->Unit(benchmark::kMillisecond);

// Ten minutes of 100 instruments written straight into buffer.db, then a new
// store made on it; the time per row is the same for a full hour (rows are
// read and decoded one by one).
void BM_ReloadTenMinutes(benchmark::State& state) {
    full().store.reset();  // the full store is no longer needed
    constexpr int reloadSeconds = 600;
    FullStore f;
    {
        HistoryDatabase db(f.folder / "buffer.db");
        std::vector<HistoryDatabase::Row> rows;
        for (int i = 0; i < instruments; ++i) {
            auto info = std::make_shared<DeviceInfo>();
            info->serial = serialOf(i);
            info->type = "742";
            info->name = "KV 742";
            for (int s = 0; s < reloadSeconds; ++s) {
                rows.push_back({info->serial, f.base + s, encodeEntry(makeReading(info, s).get())});
            }
        }
        db.insert(rows);
    }
    const double total = static_cast<double>(instruments) * reloadSeconds;
    for (auto _ : state) {
        auto clock = std::make_shared<BenchClock>(f.base, static_cast<long>(reloadSeconds) * instruments);
        const auto start = std::chrono::steady_clock::now();
        f.store = std::make_unique<LastValueContainer>(f.folder, clock);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        state.counters["rows"] = total;
        state.counters["us_per_row"] = elapsed * 1e6 / total;
        state.counters["full_hour_s"] = elapsed / total * instruments * seconds;
        f.store.reset();
    }
}
BENCHMARK(BM_ReloadTenMinutes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
