// Times the simulated instrument link. Without a link profile the simulator
// itself must stay far faster than a USB full-speed link (1.2 MB/s): the
// targets are file blocks at 100 MB/s or more and a whole one-second poll of
// a 742 within 100 us (Release build). With the "usb-full-speed" profile on
// the real clock, a file block must come at 1.1 to 1.3 MB/s.
#include "SimEndpoint.h"
#include "SimInstrument.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace quorral;
using namespace quorral::sim;

// Drives a simulated instrument through its endpoint and times block reads, a folder read and a
// one-second poll. Each benchmark builds one Link, whose instrument and endpoint share a clock,
// then sends commands in packets and drains the replies. Replies must be drained completely,
// because bytes left behind would be counted in the next one.
struct Link {
    Link(std::shared_ptr<SimClock> clock, SimLinkProfile profile) {
        SimInstrumentConfig config;
        config.type = "742";
        config.serial = "1";
        SimFileItem file;
        file.path = "/L0001.KVL";
        file.size = 50'000'000;
        config.files.push_back(file);
        instrument = std::make_shared<SimInstrument>(config, clock);
        endpoint = std::make_unique<SimEndpoint>(instrument, clock, profile);
        // The file and folder addresses are taken from the simulator's own state once the
        // instrument exists, and kept as text to paste into commands.
        address = std::to_string(instrument->withState(
            [](SimState& state) { return state.files.find(state.workingFolder, "L0001.KVL")->address; }));
        root = std::to_string(instrument->withState([](SimState& state) { return state.workingFolder; }));
    }

    void send(std::string_view command) {
        // Splits a command into packets of at most 64 bytes: 130 bytes go out as 64, 64 and 2.
        for (std::size_t at = 0; at < command.size(); at += 64) endpoint->write(command.substr(at, 64), 1000);
    }
    std::size_t counted(const std::string& command) {
        send(command);
        Bytes first = endpoint->read(64, 9000);
        const auto head = first.substr(0, first.find(';'));
        // The byte count is the last comma-separated field before the first ';', so that whole
        // head must arrive in the first packet.
        const std::size_t count = std::stoul(head.substr(head.rfind(',') + 1));
        // Data already behind the ';' counts too: a 64-byte packet with a 20-byte head holds 43
        // data bytes.
        std::size_t got = first.size() - head.size() - 1;
        while (got < count) got += endpoint->read(64, 15000).size();
        return got;
    }
    std::size_t text(std::string_view command) {
        send(command);
        std::size_t total = 0;
        for (;;) {
            const Bytes packet = endpoint->read(64, 5000);
            total += packet.size();
            if (packet.size() < 64) return total;
            // A reply of exactly 64 or 128 bytes has no short packet to end it, so a final ';'
            // followed by an empty read ends it instead.
            if (packet.back() == ';' && endpoint->read(64, 1).empty()) return total;
        }
    }

    std::shared_ptr<SimInstrument> instrument;
    std::unique_ptr<SimEndpoint> endpoint;
    std::string address;
    std::string root;
};

void BM_FileBlock(benchmark::State& state) {
    Link link(std::make_shared<ManualClock>(), SimLinkProfile::none());
    const auto block = static_cast<std::size_t>(state.range(0));
    std::size_t offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            link.counted("#D,r,0," + link.address + "," + std::to_string(offset) + "," + std::to_string(block) + ";"));
        // Offsets stay below 40,000,000, so even a 131,072-byte block ends inside the
        // 50,000,000-byte file.
        offset = (offset + block) % 40'000'000;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block));
}
BENCHMARK(BM_FileBlock)->Arg(32768)->Arg(131072);

void BM_FolderRead(benchmark::State& state) {
    Link link(std::make_shared<ManualClock>(), SimLinkProfile::none());
    for (auto _ : state) benchmark::DoNotOptimize(link.counted("#D,r,0," + link.root + ",0,8192;"));
}
BENCHMARK(BM_FolderRead);

void BM_PollSecond742(benchmark::State& state) {
    auto clock = std::make_shared<ManualClock>();
    Link link(clock, SimLinkProfile::none());
    link.send("#1,S1;");
    for (auto _ : state) {
        link.text("#1,S?;");
        link.send("#3,A?;");
        // This reply is read by its length, 82 bytes, which takes at least two reads.
        std::size_t got = 0;
        while (got < 82) got += link.endpoint->read(64, 5000).size();
        for (const char* query : {"#1,r?;", "#1,y?;", "#1,M?;", "#1,M?;", "#1,Z?;", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;",
                                  "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", "#1;", "#7,LR;"}) {
            benchmark::DoNotOptimize(link.text(query));
        }
        // Moves simulated time on without waiting, so each poll falls in a new second.
        clock->advance(std::chrono::seconds(1));
    }
}
BENCHMARK(BM_PollSecond742);

void BM_FullSpeedBlock(benchmark::State& state) {
    Link link(std::make_shared<RealClock>(), SimLinkProfile::usbFullSpeed());
    for (auto _ : state) {
        benchmark::DoNotOptimize(link.counted("#D,r,0," + link.address + ",0,32768;"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 32768));
}
// Waiting on the link uses little CPU time, so the rate must come from wall time.
BENCHMARK(BM_FullSpeedBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
