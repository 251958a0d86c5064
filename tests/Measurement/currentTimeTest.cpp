/*
 * Checks the clock source that asks several NTP servers and takes the latest of their times and
 * the local clock. SntpClient is tested first on replies built in memory. The other tests run
 * small UDP servers on loopback addresses, each with its own thread and a responder that decides
 * what to answer. CurrentTime gets these addresses, one common port and a short timeout, and the
 * request counters show which servers were really asked.
 */
#include "Measurement/currentTime.h"

#include "Measurement/sntpClient.h"
#include "common/jsonText.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

using namespace quorral;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

// Seconds from 1900, where NTP time starts, to 1970, where Unix time starts.
constexpr std::int64_t ntpToUnix = 2208988800LL;

// NTP fields are big-endian; shifting byte by byte gives the same result on any host.
std::uint64_t readBig64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void writeBig64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v & 0xff);
}

// Gives the 64-bit NTP form: whole seconds in the upper half, fractions of 1/2^32 second in the
// lower. Half a second is 500000 * 2^32 / 1000000 = 0x80000000. The time must not lie before 1970,
// or the remainder would be negative.
std::uint64_t ntpStamp(Clock::time_point t) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
    // The mask keeps 32 bits, so the seconds start again from 0 in 2036, as NTP time does.
    const std::uint64_t seconds = static_cast<std::uint64_t>(micros / 1000000 + ntpToUnix) & 0xffffffffULL;
    // Shifting before dividing keeps the precision; with less than 10^6 microseconds the product
    // still fits into 64 bits.
    const std::uint64_t fraction = (static_cast<std::uint64_t>(micros % 1000000) << 32) / 1000000;
    return (seconds << 32) | fraction;
}

// How a test server answers one request.
struct Answer {
    Clock::time_point time;
    // The defaults describe a valid server reply, so a test names only what it wants to be wrong.
    int mode = 4;
    int stratum = 2;
    int leap = 0;
    bool echoOrigin = true;
    bool zeroTransmit = false;
};

// Builds the 48-byte reply. The request must have at least 48 bytes too, because its last eight
// are read.
std::vector<std::uint8_t> replyTo(std::span<const std::uint8_t> request, const Answer& a) {
    std::vector<std::uint8_t> reply(48, 0);
    // The first byte packs leap indicator (2 bits), version 3 (3 bits) and mode (3 bits). With the
    // defaults that is 24 + 4 = 0x1c.
    reply[0] = static_cast<std::uint8_t>((a.leap << 6) | (3 << 3) | a.mode);
    reply[1] = static_cast<std::uint8_t>(a.stratum);
    // A server returns the client's transmit field (byte 40) as the origin (byte 24), which lets
    // the client match the reply to its request. The fixed number stands for a reply to some other
    // request.
    const std::uint64_t origin = a.echoOrigin ? readBig64(request.data() + 40) : 0x1234;
    writeBig64(reply.data() + 24, origin);
    writeBig64(reply.data() + 32, ntpStamp(a.time));
    writeBig64(reply.data() + 40, a.zeroTransmit ? 0 : ntpStamp(a.time));
    return reply;
}

// An NTP server on a loopback address; answers each request with what
// `answer` gives (nothing when it gives none).
class TestServer {
public:
    using Responder = std::function<std::optional<Answer>()>;

    // Listens on address (a loopback address: all of 127.0.0.0/8 is this
    // machine) and port (0: any free one).
    TestServer(const std::string& address, std::uint16_t port, Responder answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("cannot bind the test NTP server");
        }
        // With port 0 the system picks a free port at bind, so the real number has to be read
        // back.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, as run() uses the socket from its first step.
        thread_ = std::thread([this] { run(); });
    }
    // The socket is closed only after the thread has ended, because the thread may still be
    // polling or sending on it.
    ~TestServer() {
        done_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    int requests() const { return requests_; }

private:
    void run() {
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            // The short wait lets the loop look at done_ again, so the destructor is held up for
            // about 20 ms at most when no request comes.
            if (::poll(&p, 1, 20) <= 0) continue;
            std::array<std::uint8_t, 512> in{};
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 48) continue;
            // Counted before the responder is asked, so servers that stay silent count too, and a
            // client holding a reply can rely on the count including it.
            ++requests_;
            // Runs on the server's thread, so whatever a responder captures has to be usable from
            // there.
            if (const auto a = answer_()) {
                const auto out = replyTo(std::span<const std::uint8_t>(in.data(), 48), *a);
                ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }

    Responder answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

std::chrono::microseconds distance(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::microseconds>(a > b ? a - b : b - a);
}

}  // namespace

TEST(SntpClient, ReadsOnlyAServersAnswerToOurRequest) {
    // The nonce is sent in the transmit field in place of a time, and readReply accepts only a
    // reply that gives it back as origin.
    const std::uint64_t nonce = 0x0123456789abcdefULL;
    const auto request = SntpClient::makeRequest(nonce);
    EXPECT_EQ(request[0], 0x1b);  // version 3, client mode
    EXPECT_EQ(readBig64(request.data() + 40), nonce);

    // 2024-01-01 00:00:00.5 UTC
    const Clock::time_point when = Clock::time_point(std::chrono::seconds(1704067200)) + 500ms;
    struct Case {
        const char* what;
        Answer answer;
        bool accepted;
    };
    const Case cases[] = {
        {"valid server reply", {.time = when}, true},
        {"stratum 1", {.time = when, .stratum = 1}, true},
        {"stratum 15", {.time = when, .stratum = 15}, true},
        {"client mode", {.time = when, .mode = 3}, false},
        {"broadcast mode", {.time = when, .mode = 5}, false},
        {"stratum 0 (refusal)", {.time = when, .stratum = 0}, false},
        {"stratum 16 (unsynchronised)", {.time = when, .stratum = 16}, false},
        {"leap indicator 3", {.time = when, .leap = 3}, false},
        {"origin not echoed", {.time = when, .echoOrigin = false}, false},
        {"zero transmit time", {.time = when, .zeroTransmit = true}, false},
    };
    for (const auto& c : cases) {
        const auto reply = replyTo(request, c.answer);
        const auto read = SntpClient::readReply(reply, nonce);
        // Stops the test on a mismatch, since the reply is dereferenced below.
        ASSERT_EQ(read.has_value(), c.accepted) << c.what;
        if (c.accepted) {
            // Exact equality works because half a second has an exact binary fraction; other
            // microsecond parts could be cut off slightly.
            EXPECT_EQ(*read, when) << c.what;
        }
    }
    const auto valid = replyTo(request, {.time = when});
    // One byte short of a full packet.
    EXPECT_FALSE(SntpClient::readReply(std::span(valid).first(47), nonce));

    // Seconds with the high bit clear belong to the era that starts in 2036.
    auto era1 = valid;
    // Only the transmit time at byte 40 is changed, to 5 seconds with no fraction. It has to be
    // read as 2^32 + 5 seconds after 1900, not as a time in 1900.
    writeBig64(era1.data() + 40, std::uint64_t{5} << 32);
    EXPECT_EQ(SntpClient::readReply(era1, nonce),
              Clock::time_point(std::chrono::seconds(0x100000000LL + 5 - ntpToUnix)));
}

// Four servers on one port at 127.0.0.1 to 127.0.0.4, as the clock source
// asks them; what each answers is set per test.
class CurrentTimeTest : public ::testing::Test {
protected:
    static constexpr auto timeout = 300ms;

    // Starts the servers; a null responder leaves its address without a
    // server, so that requests to it are refused.
    void serve(std::vector<TestServer::Responder> responders) {
        // The first server takes any free port and the later ones bind the same number on their
        // own addresses, because CurrentTime uses one port for all its hosts.
        std::uint16_t port = 0;
        for (std::size_t i = 0; i < responders.size(); ++i) {
            const std::string address = "127.0.0." + std::to_string(i + 1);
            // Recorded even when no server is started, so the source still asks the address.
            hosts_.push_back(address);
            if (!responders[i]) continue;
            servers_.push_back(std::make_unique<TestServer>(address, port, responders[i]));
            port = servers_.back()->port();
        }
        port_ = port;
    }
    CurrentTime source() const { return CurrentTime(hosts_, timeout, port_); }
    int requests() const {
        int n = 0;
        for (const auto& s : servers_) n += s->requests();
        return n;
    }

    std::vector<std::string> hosts_;
    std::vector<std::unique_ptr<TestServer>> servers_;
    std::uint16_t port_ = 0;
};

// The time is worked out when a request arrives, so the offset holds however late that is. A time
// set in shape is overwritten.
TestServer::Responder answersAt(std::chrono::seconds offset, Answer shape = {}) {
    return [offset, shape] {
        Answer a = shape;
        a.time = Clock::now() + offset;
        return std::optional(a);
    };
}

// Differs from a null responder: the request is received and counted, but the client has to wait
// until its timeout.
const TestServer::Responder silent = [] { return std::optional<Answer>(); };

TEST_F(CurrentTimeTest, OneServerAheadWinsWhileTheOthersFail) {
    // The reply in client mode is a day ahead and would win if it were accepted, so a result near
    // 10 seconds shows that it was dropped.
    serve({silent, answersAt(24h, {.mode = 3}), answersAt(10s), nullptr});
    const auto before = Clock::now();
    const auto result = source().currentTimePoint();
    EXPECT_LT(distance(result, before + 10s), 500ms);
    // The fourth address has no server and so counts nothing.
    EXPECT_EQ(requests(), 3);

    // The same as local dates and times.
    auto clock = source();
    const DateTime ntp = clock.get_ntp_time();
    const DateTime current = clock.getCurrentTime();
    EXPECT_GT(ntp, nowLocal());
    // Asked for after ntp with the same offset, so it cannot be earlier.
    EXPECT_GE(current, ntp);
    EXPECT_LT(distance(localTimePoint(current), Clock::now() + 10s), 500ms);
}

TEST_F(CurrentTimeTest, InvalidRepliesAreIgnored) {
    // Each answers a day ahead, but none as a server should.
    serve({answersAt(24h, {.mode = 3}), answersAt(24h, {.stratum = 0}), answersAt(24h, {.zeroTransmit = true}),
           answersAt(24h, {.echoOrigin = false})});
    auto clock = source();
    // earliestDateTime stands for no usable answer; being the lowest time, it loses against the
    // local clock.
    EXPECT_EQ(clock.get_ntp_time(), earliestDateTime);
    const auto before = Clock::now();
    const auto result = clock.currentTimePoint();
    EXPECT_GE(result, before);
    EXPECT_LE(result, Clock::now());
    // Two calls with four servers each: bad replies do not keep a server from being asked again.
    EXPECT_EQ(requests(), 8);
}

TEST_F(CurrentTimeTest, TheLocalClockWinsOverServersBehindOrInAgreement) {
    serve({answersAt(-3600s), answersAt(0s), answersAt(-5s), answersAt(0s)});
    auto clock = source();
    // Shows that valid answers came in, so the local clock below wins by being later and not for
    // want of an answer.
    EXPECT_NE(clock.get_ntp_time(), earliestDateTime);
    const auto before = Clock::now();
    const auto result = clock.currentTimePoint();
    const auto after = Clock::now();
    EXPECT_GE(result, before);
    EXPECT_LE(result, after);  // the computer's clock, read at the end of the call
}

TEST_F(CurrentTimeTest, WithoutAnswerTheLocalClockAfterTheTimeOut) {
    serve({silent, silent, nullptr, silent});
    auto clock = source();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(clock.get_ntp_time(), earliestDateTime);
    // Silent servers hold the call until the timeout. The steady clock is used because the system
    // clock may be set during the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);

    const auto before = Clock::now();
    const auto result = clock.currentTimePoint();
    EXPECT_GE(result, before);
    EXPECT_LE(result, Clock::now());

    EXPECT_EQ(CurrentTime(std::vector<std::string>{}).get_ntp_time(), earliestDateTime);
    // Names under .invalid are reserved and do not resolve, so a failed lookup counts as no
    // answer.
    EXPECT_EQ(CurrentTime({"name.invalid"}, timeout).get_ntp_time(), earliestDateTime);
}

TEST_F(CurrentTimeTest, StopEndsTheQueriesUnderWay) {
    serve({silent, silent, silent, silent});
    // The timeout of 30 s is far above the 10 s allowed below, so only stop() can explain an early
    // end.
    CurrentTime clock(hosts_, 30s, port_);
    std::optional<Clock::time_point> result;
    std::thread asking([&] { result = clock.currentTimePoint(); });
    while (requests() < 4) std::this_thread::sleep_for(1ms);
    // Reached once the four servers have counted a request, so the queries are under way when
    // stop() is called.
    const auto start = std::chrono::steady_clock::now();
    clock.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // result is written by the other thread and may be read only after the join.
    asking.join();
    ASSERT_TRUE(result);
    EXPECT_LE(*result, Clock::now());

    // A stopped source asks no server.
    EXPECT_EQ(clock.get_ntp_time(), earliestDateTime);
    // Still the four requests from before the stop.
    EXPECT_EQ(requests(), 4);
}

TEST(CurrentTimeServers, ReadFromTheInstallationFile) {
    const Json shipped = parseJson(quorral::test::readFile(std::filesystem::path(QUORRAL_SOURCE_ASSETS) / "installation.json"));
    const auto servers = CurrentTime::serversOf(shipped);
    EXPECT_EQ(servers.size(), 4u);
    for (const auto& s : servers) EXPECT_FALSE(s.empty());

    EXPECT_TRUE(CurrentTime::serversOf(Json::object()).empty());
    EXPECT_TRUE(CurrentTime::serversOf(parseJson(R"({"ntpServers": "a.example"})")).empty());
    // Entries that are not strings are skipped one by one and the rest keep their order, while a
    // text in place of the list gives no servers at all.
    EXPECT_EQ(CurrentTime::serversOf(parseJson(R"({"ntpServers": ["a.example", 5, null, "b.example"]})")),
              (std::vector<std::string>{"a.example", "b.example"}));
}
