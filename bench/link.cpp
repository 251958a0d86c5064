// Times the gateway's own link and command set over the simulated
// instrument: one text exchange (the gateway's overhead per exchange,
// including the link's 4 ms pause after each transaction), a 4 MiB file part
// at zero latency, and the same part over the USB full-speed profile as a
// ratio to the profile's own rate (goal: 0.95 or more).
#include "Device/UsbConnection.h"
#include "Device/connectionFactory.h"
#include "SimEndpoint.h"
#include "SimInstrument.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace quorral;
using namespace quorral::sim;

constexpr long long partBytes = 4LL * 1024 * 1024;

struct GatewayLink {
    GatewayLink(std::shared_ptr<SimClock> clock, SimLinkProfile profile) {
        SimInstrumentConfig config;
        config.type = "742";
        config.serial = "1";
        SimFileItem file;
        file.path = "/L0001.KVL";
        file.size = 8 * partBytes;
        config.files.push_back(file);
        instrument = std::make_shared<SimInstrument>(config, clock);
        endpoint = std::make_shared<SimEndpoint>(instrument, clock, profile);
        address = instrument->withState(
            [](SimState& state) { return state.files.find(state.workingFolder, "L0001.KVL")->address; });
        link = std::make_shared<UsbConnection>(nullptr, endpoint, endpoint);
        commands = connectionFactory().createConnection("742", link, std::make_shared<LogEnabler>());
        commands->logCondition->disable();
    }
    std::size_t part(long long offset) {
        const auto command = commands->construct_load_file_command(address, partBytes, offset);
        const auto bytes = commands->_download_part(*command);
        return bytes ? bytes->size() : 0;
    }

    std::shared_ptr<SimInstrument> instrument;
    std::shared_ptr<SimEndpoint> endpoint;
    long long address = 0;
    std::shared_ptr<UsbConnection> link;
    std::shared_ptr<connectionHelper> commands;
};

void BM_TextExchange(benchmark::State& state) {
    GatewayLink gw(std::make_shared<ManualClock>(), SimLinkProfile::none());
    for (auto _ : state) benchmark::DoNotOptimize(gw.link->read_singleStr("#1,N?;"));
}
BENCHMARK(BM_TextExchange)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DownloadPartZeroLatency(benchmark::State& state) {
    GatewayLink gw(std::make_shared<ManualClock>(), SimLinkProfile::none());
    long long offset = 0;
    for (auto _ : state) {
        if (gw.part(offset) != static_cast<std::size_t>(partBytes)) state.SkipWithError("short part");
        offset = (offset + partBytes) % (7 * partBytes);
    }
    state.SetBytesProcessed(state.iterations() * partBytes);
}
BENCHMARK(BM_DownloadPartZeroLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadPartFullSpeed(benchmark::State& state) {
    const auto profile = SimLinkProfile::usbFullSpeed();
    GatewayLink gw(std::make_shared<RealClock>(), profile);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (gw.part(0) != static_cast<std::size_t>(partBytes)) state.SkipWithError("short part");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double achieved = static_cast<double>(state.iterations() * partBytes) / seconds;
    // The link's own limit: 64-byte packets at its byte rate, each with its latency.
    const double packetSeconds = 64.0 / profile.bytesPerSecond +
                                 std::chrono::duration<double>(profile.packetLatency).count();
    state.counters["ratio_to_link"] = achieved / (64.0 / packetSeconds);
    state.SetBytesProcessed(state.iterations() * partBytes);
}
BENCHMARK(BM_DownloadPartFullSpeed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
