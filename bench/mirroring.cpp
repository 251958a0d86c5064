// The automatic download's mirroring pass on the real clock: two simulated
// 742s of --files files of --file_kib KiB each (defaults 500 and 256), each
// on its own USB full-speed link, handed to the real automatic downloader
// with a fresh store and catalogue. Timed from the hand-over until every
// file of both instruments is "downloaded" in the catalogue.
//
// Per instrument the pass is compared with the link's bound: the files'
// time on the link at the profile's packet rate plus the engine's pause
// after each block (goal: 0.9 or more, the two links in parallel). The
// process's CPU time per mirrored file (simulators and engine included)
// bounds the catalogue work per file (goal: below 1 ms).
//
//   bench_mirroring [--files=500] [--file_kib=256] [benchmark flags]
#include "Device/UsbConnection.h"
#include "Device/connectionFactory.h"
#include "SimEndpoint.h"
#include "SimInstrument.h"
#include "autoFileDownload/autoDownloader.h"
#include "autoFileDownload/downloadRows.h"
#include "autoFileDownload/storePath.h"
#include "logger.h"

#include "benchMain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace quorral;
using namespace quorral::sim;
namespace fs = std::filesystem;

int fileCount = 500;
long long fileBytes = 256 * 1024;

// CPU seconds of the process (or, with CLOCK_THREAD_CPUTIME_ID, the thread).
double cpuSeconds(clockid_t which = CLOCK_PROCESS_CPUTIME_ID) {
    timespec now{};
    clock_gettime(which, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Instrument {
    std::shared_ptr<SimInstrument> simulated;
    std::shared_ptr<connectionHelper> commands;
};

// A simulated 742 behind a link of the given profile, its traffic not logged.
Instrument connected(const SimInstrumentConfig& config, const std::shared_ptr<SimClock>& clock,
                     const SimLinkProfile& profile) {
    auto simulated = std::make_shared<SimInstrument>(config, clock);
    auto endpoint = std::make_shared<SimEndpoint>(simulated, clock, profile);
    auto link = std::make_shared<UsbConnection>(nullptr, endpoint, endpoint);
    auto commands = connectionFactory().createConnection("742", link, std::make_shared<LogEnabler>());
    commands->logCondition->disable();
    return {simulated, commands};
}

Instrument simulatedInstrument(const std::string& serial, const std::shared_ptr<SimClock>& clock) {
    SimInstrumentConfig config;
    config.type = "742";
    config.serial = serial;
    for (int i = 0; i < fileCount; ++i) {
        SimFileItem file;
        char name[32];
        std::snprintf(name, sizeof name, "/DATA/L%07d.KVL", i + 1);
        file.path = name;
        file.size = static_cast<std::uint64_t>(fileBytes);
        // One file a minute, oldest first.
        file.created = DateTime{2024, 1, 1 + i / 1440, (i / 60) % 24, i % 60, 0, 0};
        config.files.push_back(file);
    }
    return connected(config, clock, SimLinkProfile::usbFullSpeed());
}

// The serial's rows in "downloaded".
long long downloadedRows(const fs::path& db, const std::string& serial) {
    Database catalogue = openCatalogue(db);
    Statement count = catalogue.prepare("SELECT COUNT(*) FROM file WHERE device_serial = ? AND status = ?");
    count.bindText(1, serial);
    count.bindText(2, FileStatus::Downloaded);
    count.step();
    return count.columnInt64(0);
}

void BM_MirrorTwoInstruments(benchmark::State& state) {
    const auto profile = SimLinkProfile::usbFullSpeed();
    const std::vector<std::string> serials = {"10001", "10002"};
    double passSeconds[2] = {0, 0};
    double firstFileSeconds = 0;
    double cpuPerFile = 0;
    for (auto _ : state) {
        char pattern[] = "/tmp/quorral-mirroring-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        const fs::path folder = pattern;
        auto clock = std::make_shared<RealClock>();
        std::vector<Instrument> instruments;
        for (const auto& serial : serials) instruments.push_back(simulatedInstrument(serial, clock));

        autoDownloader::Options options;
        // Only the measurement files, not the instrument's setup file.
        options.settings = [] { return Json{{"enabled", true}, {"filters", {{"fileTypes", {"KVL"}}}}}; };
        options.gate = std::make_shared<AfdConfigController>(options.settings, std::chrono::milliseconds(50));
        options.fallbackRoot = folder / "fallback";
        options.passPause = std::chrono::seconds(60);  // as in the gateway: failed files come back
        auto afd = autoDownloader::create(Json((folder / "afd").string()), folder / "database.db",
                                          std::make_shared<DownloadStepCalculator>(), options);
        // The gate follows the settings within its poll interval.
        while (!options.gate->is_enabled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

        const double cpuStart = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < serials.size(); ++i) {
            if (!afd->addDevice(serials[i], "742", instruments[i].commands)) {
                state.SkipWithError("addDevice failed");
                return;
            }
        }
        bool done[2] = {false, false};
        bool first = false;
        // Twice the bound, and a second pass for files that failed once.
        const auto deadline = start + std::chrono::seconds(90) +
                              std::chrono::duration<double>(fileCount * (fileBytes / 4.0e5 + 0.3));
        while (!(done[0] && done[1]) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!first && downloadedRows(folder / "database.db", serials[0]) > 0) {
                first = true;
                firstFileSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            for (std::size_t i = 0; i < serials.size(); ++i) {
                if (done[i] || downloadedRows(folder / "database.db", serials[i]) < fileCount) continue;
                done[i] = true;
                passSeconds[i] +=
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
        }
        cpuPerFile += (cpuSeconds() - cpuStart) / (2.0 * fileCount);
        if (!(done[0] && done[1])) state.SkipWithError("the pass did not complete in time");
        for (const auto& serial : serials) {
            for (const auto& entry : fs::recursive_directory_iterator(folder / "afd" / serial)) {
                if (entry.is_regular_file() && static_cast<long long>(entry.file_size()) != fileBytes) {
                    state.SkipWithError(("a copy has the wrong size: " + entry.path().string() + " " +
                                         std::to_string(entry.file_size()))
                                            .c_str());
                }
            }
        }
        // The downloader's threads outlive it by design; the process ends after the run.
        afd->deviceDisconnected(serials[0]);
        afd->deviceDisconnected(serials[1]);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    const double iterations = static_cast<double>(state.iterations());
    const double packetSeconds =
        64.0 / profile.bytesPerSecond + std::chrono::duration<double>(profile.packetLatency).count();
    const double linkRate = 64.0 / packetSeconds;
    const long long step = DownloadStepCalculator().getStepSize("");
    const double blocksPerFile = static_cast<double>((fileBytes + step - 1) / step);
    const double bound = fileCount * (static_cast<double>(fileBytes) / linkRate +
                                      blocksPerFile * std::chrono::duration<double>(Downloader::blockPause).count());
    state.counters["bound_s"] = bound;
    state.counters["pass_s_1"] = passSeconds[0] / iterations;
    state.counters["pass_s_2"] = passSeconds[1] / iterations;
    state.counters["ratio_1"] = bound * iterations / passSeconds[0];
    state.counters["ratio_2"] = bound * iterations / passSeconds[1];
    state.counters["cpu_ms_per_file"] = cpuPerFile / iterations * 1e3;
    state.counters["first_file_s"] = firstFileSeconds / iterations;
    state.counters["overhead_ms_per_file"] = (passSeconds[0] / iterations - bound) / fileCount * 1e3;
}
BENCHMARK(BM_MirrorTwoInstruments)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The store's own work per file, apart from the link: the same files of a
// zero-latency simulated instrument downloaded one after the other through
// the automatic downloader (current-file query, catalogue rows, local copy
// flushed and renamed) and through the bare download engine. The
// difference per file, in wall time and in the thread's CPU time, is the
// catalogue and local-copy work (the goal is about its CPU time: below
// 1 ms; the wall time adds the disk flushes of the copy and the commits).
void BM_StoreWorkPerFile(benchmark::State& state) {
    const int files = std::min(fileCount, 100);
    auto clock = std::make_shared<RealClock>();
    const auto threadCpu = [] { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); };
    double wallDifference = 0, cpuDifference = 0, storeWall = 0, storeCpu = 0;
    for (auto _ : state) {
        char pattern[] = "/tmp/quorral-mirroring-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        const fs::path folder = pattern;
        SimInstrumentConfig config;
        config.serial = "10003";
        for (int i = 0; i < files; ++i) {
            SimFileItem file;
            file.path = "/DATA/S" + std::to_string(100000 + i) + ".KVL";
            file.size = 4096;
            file.created = DateTime{2024, 1, 1, 0, i % 60, i / 60, 0};
            config.files.push_back(file);
        }
        const auto instrument = connected(config, clock, SimLinkProfile::none());
        const auto& commands = instrument.commands;

        autoDownloader::Options options;
        // On, but no file is of the type the passes take: the mirroring
        // thread stays idle and the downloads below run as its own would.
        options.settings = [] { return Json{{"enabled", true}, {"filters", {{"fileTypes", {"NONE"}}}}}; };
        options.gate = std::make_shared<AfdConfigController>(options.settings, std::chrono::milliseconds(50));
        options.fallbackRoot = folder / "fallback";
        options.passPause = std::chrono::hours(1);
        auto afd = autoDownloader::create(Json((folder / "afd").string()), folder / "database.db",
                                          std::make_shared<DownloadStepCalculator>(), options);
        while (!options.gate->is_enabled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        afd->addDevice(config.serial, "742", commands);
        std::vector<DeviceFilePtr> listing;
        while ((listing = afd->deviceFiles(config.serial)).size() < static_cast<std::size_t>(files)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }

        Downloader bare(std::make_shared<DownloadStepCalculator>());
        auto start = std::chrono::steady_clock::now();
        double cpu = threadCpu();
        for (const auto& file : listing) {
            if (file->extension != "KVL") continue;
            commands->connectionInterface->read_singleStr("#D,R,0," + std::to_string(file->_address) + ",0,0;");
            bare.downloadByPath({instrumentPath(*file), config.serial, 0, {}, nullptr, {}, Priority::LOW},
                                *commands);
        }
        const double bareWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double bareCpu = threadCpu() - cpu;

        start = std::chrono::steady_clock::now();
        cpu = threadCpu();
        for (const auto& file : listing) {
            if (file->extension == "KVL") afd->downloadFile(config.serial, file, Priority::LOW);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double used = threadCpu() - cpu;
        storeWall += wall / files;
        storeCpu += used / files;
        wallDifference += (wall - bareWall) / files;
        cpuDifference += (used - bareCpu) / files;
        if (downloadedRows(folder / "database.db", config.serial) != files) {
            state.SkipWithError("not every file was stored");
        }
        afd->deviceDisconnected(config.serial);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["store_wall_ms_per_file"] = wallDifference / iterations * 1e3;
    state.counters["store_cpu_ms_per_file"] = cpuDifference / iterations * 1e3;
    state.counters["download_wall_ms_per_file"] = storeWall / iterations * 1e3;
    state.counters["download_cpu_ms_per_file"] = storeCpu / iterations * 1e3;
}
BENCHMARK(BM_StoreWorkPerFile)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The catalogue's own work per mirrored file, apart from the link and the
// local copy: the row steps of one download (its start, one read per
// block, its finish with the pass window's move) as the automatic
// downloader runs them, on a catalogue that already holds range(0) rows of
// other files. Thread CPU time per file (goal: below 1 ms), and wall time,
// which adds the disk flushes of the two commits.
void BM_CatalogueWorkPerFile(benchmark::State& state) {
    const long long held = state.range(0);
    // 0: the catalogue as it was before its lookups had indexes, the figure
    // to compare with in the same run.
    const bool indexed = state.range(1) != 0;
    const int files = held > 10000 ? 20 : 200;
    const long long blocks = (fileBytes + DownloadStepCalculator::idleStepSize - 1) / DownloadStepCalculator::idleStepSize;
    const std::string serial = "10004";
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        char pattern[] = "/tmp/quorral-catalogue-work-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        const fs::path folder = pattern;
        const fs::path db_path = folder / "database.db";
        init_database(db_path);
        {
            Database db = openCatalogue(db_path);
            Transaction transaction(db);
            for (long long i = 0; i < held; ++i) {
                const std::string name = "/DATA/H" + std::to_string(1000000 + i) + ".KVL";
                const std::string owner = std::to_string(20000 + i % 4);
                run(db,
                    "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, status, "
                    "afdPath, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {name, "2023-06-01 12:00:00", owner, "742", fileBytes, FileStatus::Downloaded,
                     "/store/" + owner + name, "2023-06-02 12:00:00.000000", i, 0});
            }
            run(db, "INSERT INTO syncdate (device_serial, lastSyncDate, lastAutoFileDownloadedDate) VALUES (?, ?, ?)",
                {serial, nullptr, nullptr});
            if (!indexed) {
                db.exec("DROP INDEX file_by_instrument_path");
            }
            transaction.commit();
        }
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < files; ++i) {
            const std::string path = "/DATA/L" + std::to_string(1000000 + i) + ".KVL";
            const DownloadRowKey key{path, serial, "2024-01-01 00:00:00"};
            NewDownloadRow fresh;
            fresh.deviceType = "742";
            fresh.onDeviceSize = fileBytes;
            fresh.afdPath = (folder / "afd" / serial).string() + path;
            fresh.fileAddressOnDevice = i;
            startDownloadRow(db_path, key, FileStatus::Downloading, fresh);
            for (long long b = 0; b < blocks; ++b) benchmark::DoNotOptimize(readDownloadRow(db_path, key));
            finishDownloadRow(db_path, key, true, [](const File&) {});
        }
        cpu += (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart) / files;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / files;
        if (downloadedRows(db_path, serial) != files) state.SkipWithError("not every row was closed");
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["catalogue_cpu_ms_per_file"] = cpu / iterations * 1e3;
    state.counters["catalogue_wall_ms_per_file"] = wall / iterations * 1e3;
    state.counters["block_reads_per_file"] = static_cast<double>(blocks);
}
BENCHMARK(BM_CatalogueWorkPerFile)
    ->ArgNames({"rows", "indexed"})
    ->Args({1000, 1})
    ->Args({100000, 1})
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return quorral::bench::runBenchmarks(argc, argv,
                                         {{"--files=",
                                           [](long long files) {
                                               fileCount = static_cast<int>(files);
                                               return fileCount > 0;
                                           }},
                                          {"--file_kib=", [](long long kib) {
                                               fileBytes = kib * 1024;
                                               return fileBytes > 0;
                                           }}});
}
