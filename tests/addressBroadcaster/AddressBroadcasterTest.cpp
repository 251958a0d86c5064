/*
 * Checks the discovery record's JSON text, the helpers that supply its values, and the
 * broadcaster's loop as a whole. The helpers are pure and run against tables of input and expected
 * result. The broadcaster sends real UDP datagrams to a listener on the loopback interface: the
 * listener's port goes into the options, and each payload received is parsed back and compared.
 * Log lines are compared as well, so their wording is part of what is tested, and the log capture
 * is created before the broadcaster to catch lines from its construction.
 */
#include "addressBroadcaster/AddressBroadcaster.h"

#include "common/jsonText.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <regex>
#include <thread>

namespace quorral {
namespace {

using namespace std::chrono_literals;

// A UDP listener on 127.0.0.1 at a port of the system's choice.
class Listener {
public:
    // The port stays zero in the bound address, which makes the kernel pick a free one, and
    // getsockname() then reads back what it picked. Tests running side by side therefore do not
    // compete for a fixed port.
    Listener() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }

    // The next datagram, or none within `wait`.
    std::optional<std::string> receive(std::chrono::milliseconds wait = 10s) {
        // The wait is split into whole seconds and the rest in microseconds: 1500 ms gives 1 s and
        // 500000 us. A wait of zero must not be passed, because a zero SO_RCVTIMEO means to block
        // without limit.
        timeval limit{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Larger than any UDP payload over IPv4, so recv() cannot cut a datagram short.
        char buffer[65536];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        // A timeout and any other receive error both count as no datagram. An empty datagram gives
        // n == 0 and comes back as an empty string, which is still a value.
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    // In host byte order, as the options expect it.
    int port = 0;

private:
    int fd_;
};

// The comparison is on the text, not on parsed JSON, so the order of the members and the space
// after each colon and comma must stay as they are.
TEST(DiscoveryRecord, TwelveMembersInOrderInTheReplyForm) {
    struct Case {
        const char* name;
        DiscoveryRecord record;
        std::string text;
    };
    DiscoveryRecord full;
    full.address = "192.168.1.20";
    full.interface = "eth0";
    full.addresses = {"192.168.1.20", "10.0.0.5"};
    full.port = 8000;
    full.timestamp = 1700000000;
    full.flask_port = 3000;
    full.websocket_port = 8001;
    full.serial = "aa:bb:cc:dd:ee:ff";
    full.platform = "Linux";
    full.version = "1.2.3";
    // Each record is derived from the one before: the second loses the two optional ports and one
    // address, and the third inherits that and loses the version too.
    DiscoveryRecord bare = full;
    bare.addresses = {"192.168.1.20"};
    // An empty optional is written as null and not left out, so a reader finds the same twelve
    // members in every reply.
    bare.flask_port.reset();
    bare.websocket_port.reset();
    bare.version = "1.2\xc3\xa9";  // a non-ASCII character
    DiscoveryRecord none = bare;
    none.version.reset();
    const std::vector<Case> cases = {
        {"every value", full,
         R"({"service": "Quorral", "address": "192.168.1.20", "interface": "eth0", )"
         R"("addresses": ["192.168.1.20", "10.0.0.5"], "port": 8000, "url": "http://192.168.1.20:8000", )"
         R"("timestamp": 1700000000, "flask_port": 3000, "websocket_port": 8001, "serial": "aa:bb:cc:dd:ee:ff", )"
         R"("platform": "Linux", "version": "1.2.3"})"},
        {"absent ports, escaped version", bare,
         R"({"service": "Quorral", "address": "192.168.1.20", "interface": "eth0", "addresses": ["192.168.1.20"], )"
         R"("port": 8000, "url": "http://192.168.1.20:8000", "timestamp": 1700000000, "flask_port": null, )"
         R"("websocket_port": null, "serial": "aa:bb:cc:dd:ee:ff", "platform": "Linux", "version": "1.2\u00e9"})"},
        {"no version", none,
         R"({"service": "Quorral", "address": "192.168.1.20", "interface": "eth0", "addresses": ["192.168.1.20"], )"
         R"("port": 8000, "url": "http://192.168.1.20:8000", "timestamp": 1700000000, "flask_port": null, )"
         R"("websocket_port": null, "serial": "aa:bb:cc:dd:ee:ff", "platform": "Linux", "version": null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.record.text(), c.text) << c.name;
}

TEST(DiscoveryRecord, WebUiPortIsTheWholeNumberAfterTheLastColon) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<int>>> cases = {
        {"http://192.168.1.20:3000", 3000},
        {"https://192.168.1.20", std::nullopt},  // default port: the last colon follows the scheme
        {"http://192.168.1.20:3000/", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [address, port] : cases) EXPECT_EQ(uiPortOf(address), port) << address.value_or("none");
}

TEST(AddressBroadcaster, HostNamePathSkipsLoopbackAndAssumesSlash24) {
    EXPECT_EQ(hostAddressEntries({"127.0.1.1", "192.168.1.20", "10.1.2.3"}),
              (std::vector<InterfaceEntry>{{"unknown", "192.168.1.20", "192.168.1.255"},
                                           {"unknown", "10.1.2.3", "10.1.2.255"}}));
    EXPECT_TRUE(hostAddressEntries({"127.0.0.1"}).empty());
}

TEST(AddressBroadcaster, AnInterfaceWithoutAProperBroadcastAddressUsesThatOfItsNet) {
    const struct {
        std::optional<std::string> reported;
        std::optional<std::string> netmask;
        std::optional<std::string> broadcast;
    } cases[] = {
        {"10.99.0.127", "255.255.255.0", "10.99.0.127"},  // as configured
        {"10.99.0.1", "255.255.255.0", "10.99.0.255"},    // configured without one: the address itself
        {"0.0.0.0", "255.255.0.0", "10.99.255.255"},
        {std::nullopt, "255.255.255.0", "10.99.0.255"},
        {std::nullopt, "255.255.255.254", std::nullopt},  // no broadcast on a /31 or /32
        {std::nullopt, "255.255.255.255", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interfaceBroadcast("10.99.0.1", c.reported, c.netmask), c.broadcast)
            << c.reported.value_or("none") << " " << c.netmask.value_or("none");
    }
}

AddressBroadcaster::Options loopbackOptions(int listenerPort, std::chrono::milliseconds interval) {
    AddressBroadcaster::Options options;
    // The port announced inside the record. It differs from broadcast_port, where the datagrams
    // go, so a mix-up of the two would show.
    options.port = 8123;
    options.broadcast_port = listenerPort;
    options.broadcast_interval = interval;
    options.ui_address = "http://127.0.0.1:3000";
    options.serial = "ABC123";
    options.websocket_port = 8124;
    options.version = "9.9.9";
    // Two addresses whose "broadcast" reaches the listener, and one whose
    // send fails.
    options.listAddresses = [] {
        // The failing entry stands between the two good ones, so "second" arrives only if the loop
        // carries on after an error.
        return std::vector<InterfaceEntry>{{"first", "127.0.0.1", "127.0.0.1"},
                                           {"broken", "127.0.0.3", "not-an-address"},
                                           {"second", "127.0.0.2", "127.0.0.1"}};
    };
    return options;
}

TEST(AddressBroadcaster, EachCycleSendsOneDatagramPerAddressAndStopEndsTheBroadcast) {
    test::CapturedLog log;
    Listener listener;
    AddressBroadcaster broadcaster(loopbackOptions(listener.port, 20ms));
    broadcaster.start();

    // Two cycles: the failed send leaves the other entries of its cycle.
    for (int cycle = 0; cycle < 2; ++cycle) {
        // Datagrams are expected in the order of the address list, with nothing in between for
        // "broken". A datagram out of turn fails the address check below.
        for (const char* expected : {"127.0.0.1", "127.0.0.2"}) {
            const auto payload = listener.receive();
            ASSERT_TRUE(payload) << "cycle " << cycle;
            const Json record = parseJson(*payload);
            EXPECT_EQ(record["address"], expected);
            EXPECT_EQ(record["interface"], std::string(expected) == "127.0.0.1" ? "first" : "second");
            // The list names every local address, including the one whose send fails, so it comes
            // from the listing and not from what was sent.
            EXPECT_EQ(record["addresses"], Json({"127.0.0.1", "127.0.0.3", "127.0.0.2"}));
            EXPECT_EQ(record["url"], "http://" + std::string(expected) + ":8123");
            EXPECT_EQ(record["port"], 8123);
            EXPECT_EQ(record["flask_port"], 3000);
            EXPECT_EQ(record["websocket_port"], 8124);
            EXPECT_EQ(record["serial"], "ABC123");
            EXPECT_EQ(record["platform"], "Linux");
            EXPECT_EQ(record["version"], "9.9.9");
            // Whole seconds since the epoch. Five seconds of slack cover a slow run, since the
            // record was stamped before it was received here.
            EXPECT_LE(std::abs(record["timestamp"].get<std::int64_t>() - std::time(nullptr)), 5);
        }
    }
    broadcaster.stop();
    EXPECT_FALSE(broadcaster.is_running());
    // Drain what was sent before the stop, then nothing more comes.
    while (listener.receive(200ms)) {
    }
    // The drain ends only after 200 ms of silence, which is ten intervals of 20 ms, so a loop that
    // was still sending would not let the test get this far.
    EXPECT_FALSE(listener.receive(300ms));

    EXPECT_TRUE(log.contains("ERROR - Error broadcasting on broken (127.0.0.3): invalid broadcast address"));
    EXPECT_TRUE(log.contains("INFO - Address broadcaster started (broadcasting on port " +
                             std::to_string(listener.port) + ")"));
    EXPECT_TRUE(log.contains("INFO -   - Broadcasting on first: 127.0.0.1 -> 127.0.0.1"));
    // The listing is logged in the form of a Python list of tuples, with single quotes around the
    // strings. An absent broadcast address appears there as None without quotes.
    EXPECT_TRUE(log.contains("INFO - All local IPs: [('first', '127.0.0.1', '127.0.0.1'), "
                             "('broken', '127.0.0.3', 'not-an-address'), ('second', '127.0.0.2', '127.0.0.1')]"));
    EXPECT_TRUE(log.contains("INFO - Address broadcaster stopped"));
}

TEST(AddressBroadcaster, StopCutsThePauseShortAndStartAndStopAreIdempotent) {
    test::CapturedLog log;
    Listener listener;
    // With a pause of an hour, the test can finish in time only if stop() wakes the sleeping loop
    // instead of waiting for the pause to run out.
    AddressBroadcaster broadcaster(loopbackOptions(listener.port, std::chrono::hours(1)));
    broadcaster.stop();  // before start: nothing
    broadcaster.start();
    broadcaster.start();
    // The first cycle is sent at once and the pause follows it. Receiving a datagram also shows
    // that the loop has begun before stop() is timed.
    ASSERT_TRUE(listener.receive());

    const auto before = std::chrono::steady_clock::now();
    broadcaster.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    broadcaster.stop();

    // A stopped broadcaster starts again with a new loop.
    broadcaster.start();
    EXPECT_TRUE(listener.receive());
    broadcaster.stop();

    const auto lines = log.lines();
    const auto count = [&](const std::string& text) { return std::count(lines.begin(), lines.end(), text); };
    // Of the three starts one finds the loop running and warns. Of the four stops only two find a
    // loop to end, and the other two log nothing.
    EXPECT_EQ(count("WARNING - Address broadcaster is already running"), 1);
    EXPECT_EQ(count("INFO - Stopping address broadcaster"), 2);
    EXPECT_EQ(count("INFO - Address broadcaster stopped"), 2);
}

// The test's network namespace holds only the loopback interface.
TEST(AddressBroadcaster, LoopbackIsNeverAnnouncedAndAnEmptyListFallsBackToThePrimaryAddress) {
    test::CapturedLog log;
    AddressBroadcaster::Options options;
    // An hour between cycles means that a single cycle runs, so the log holds the result of one
    // attempt.
    options.broadcast_interval = std::chrono::hours(1);
    options.publicAddressProbe = "8.8.8.8";  // no route in the namespace
    AddressBroadcaster broadcaster(options);

    for (const auto& entry : broadcaster.get_all_local_ips()) EXPECT_FALSE(entry.ip_address.starts_with("127."));
    EXPECT_TRUE(log.contains("INFO - Found interface lo: 127.0.0.1 (broadcast: None)"));
    EXPECT_TRUE(log.contains("INFO - Skipping loopback interface lo: 127.0.0.1"));
    // Finding the primary address depends on a route towards the probe address. Without one the
    // answer is the loopback address, not an error.
    EXPECT_EQ(broadcaster.get_local_ip(), "127.0.0.1");
    // Either form is accepted: six pairs of lower-case hex digits joined by colons, or "unknown"
    // together with the warning that explains it.
    EXPECT_TRUE(std::regex_match(broadcaster.serial, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}")) ||
                (broadcaster.serial == "unknown" && log.contains("WARNING - Could not get machine serial: ")))
        << broadcaster.serial;

    // With no address and no route the limited broadcast has no way out.
    broadcaster.start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The send happens on the broadcaster's own thread, so the test polls the log, for at most 10
    // s, before it stops the loop.
    while (!log.contains("Error broadcasting on primary (127.0.0.1): ") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    broadcaster.stop();
    EXPECT_TRUE(log.contains("INFO - All local IPs: [('primary', '127.0.0.1', None)]"));
    EXPECT_TRUE(log.contains("ERROR - Error broadcasting on primary (127.0.0.1): Network is unreachable"));
}

}  // namespace
}  // namespace quorral
