// Times the download engine over the simulated instrument's USB full-speed
// link on the real clock: one file of --size_mib MiB (64 MiB is the figure
// to quote; smaller sizes are for quick runs) in blocks of 131072 bytes,
// with the engine's 0.1 s pause after each block. Reported as a ratio to
// the bound those two set: the file's time on the link at the profile's
// packet rate plus the pauses (goal: 0.95 or more).
//
//   bench_download [--size_mib=64] [benchmark flags]
#include "Device/UsbConnection.h"
#include "Device/connectionFactory.h"
#include "FolderParser.h"
#include "SimEndpoint.h"
#include "SimInstrument.h"
#include "fileDownloader.h"

#include "benchMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "common/wholeNumber.h"

namespace {

using namespace quorral;
using namespace quorral::sim;

long long fileBytes = 64LL * 1024 * 1024;

void BM_DownloadFullSpeed(benchmark::State& state) {
    const auto profile = SimLinkProfile::usbFullSpeed();
    auto clock = std::make_shared<RealClock>();
    SimInstrumentConfig config;
    config.type = "742";
    config.serial = "1";
    SimFileItem file;
    file.path = "/L0001.KVL";
    file.size = static_cast<std::uint64_t>(fileBytes);
    config.files.push_back(file);
    auto instrument = std::make_shared<SimInstrument>(config, clock);
    auto endpoint = std::make_shared<SimEndpoint>(instrument, clock, profile);
    auto link = std::make_shared<UsbConnection>(nullptr, endpoint, endpoint);
    auto commands = connectionFactory().createConnection("742", link, std::make_shared<LogEnabler>());
    commands->logCondition->disable();
    FolderParser(parseInteger(commands->getWorkingDisk()->folder()), *commands).parseFolder();

    auto calculator = std::make_shared<DownloadStepCalculator>();
    Downloader downloader(calculator);
    const long long step = calculator->getStepSize("1");
    double seconds = 0;
    for (auto _ : state) {
        long long received = 0;
        const auto start = std::chrono::steady_clock::now();
        downloader.downloadByPath(
            {"/L0001.KVL", "1", 0, {}, nullptr, [&](const Bytes& block) { received += static_cast<long long>(block.size()); },
             Priority::HIGH},
            *commands);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (received != fileBytes) state.SkipWithError("the download came out short");
    }
    const double iterations = static_cast<double>(state.iterations());
    // The link's own limit: 64-byte packets at its byte rate, each with its latency.
    const double packetSeconds =
        64.0 / profile.bytesPerSecond + std::chrono::duration<double>(profile.packetLatency).count();
    const double linkRate = 64.0 / packetSeconds;
    const double blocks = static_cast<double>((fileBytes + step - 1) / step);
    const double bound = static_cast<double>(fileBytes) / linkRate +
                         blocks * std::chrono::duration<double>(Downloader::blockPause).count();
    state.counters["ratio_to_bound"] = bound * iterations / seconds;
    state.counters["bound_s"] = bound;
    state.counters["file_MiB"] = static_cast<double>(fileBytes) / (1024.0 * 1024.0);
    state.SetBytesProcessed(state.iterations() * fileBytes);
}
BENCHMARK(BM_DownloadFullSpeed)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return quorral::bench::runBenchmarks(argc, argv, {{"--size_mib=", [](long long mib) {
                                                           fileBytes = mib * 1024 * 1024;
                                                           return fileBytes > 0;
                                                       }}});
}
