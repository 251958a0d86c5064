// The docking station's framing of a docked instrument's traffic: the
// station's answers to the read requests ("#R,<serial>,<count>;" and count
// bytes), gathered by the docked link for the command set's exchanges,
// spectrum and folder reads.
// Input: the station's answers to the read requests in order, each
// starting with "#R,"; after the last one the station has nothing more
// ("#R,S1,0;"). Writes are always taken.
#include "Device/ScriptedLink.h"
#include "Device/connectionHelper.h"
#include "Device/dockedConnection.h"
#include "fuzzSupport.h"
#include "instrumentInputs.h"

#include <chrono>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorral;
    fuzz::quietLog();
    auto station = std::make_shared<test::ScriptedLink>();
    station->packets("#@0,W,S1,?;", {std::string("#W,S1,2048;")});
    // The forward's head and the command itself: the station takes it.
    station->packets("#", {std::string("#W,S1;")});
    // The opening exchange reads and drops one packet.
    station->packets("#@0,R,S1,", {std::string("#R,S1,0;")});
    for (const auto& answer : fuzz::repliesAt(std::string_view(reinterpret_cast<const char*>(data), size), "#R,")) {
        station->packets("#@0,R,S1,", test::inPackets(answer));
    }
    station->packets("#@0,R,S1,", {std::string("#R,S1,0;")});

    // A clock that moves on with every look, so that the link's waits end.
    auto ticks = std::make_shared<std::chrono::steady_clock::time_point>();
    DockedLinkEnvironment environment;
    environment.pause = [](std::chrono::milliseconds) {};
    environment.now = [ticks] { return *ticks += std::chrono::milliseconds(100); };
    environment.reset = [](unsigned) {};
    try {
        auto docked = std::make_shared<dockedConnection>(station, "S1", environment);
        connectionHelper helper(docked, nullptr, [](std::chrono::milliseconds) {});
        (void)helper.getValues();
        (void)helper._read_spectrum();
        (void)helper.readFolderData(5, 0, 8192);
    } catch (const std::exception&) {
        // Disconnected and the link's own failures end the exchange.
    }
    return 0;
}
