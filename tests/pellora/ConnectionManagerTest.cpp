#include "pellora/ConnectionManager.h"

#include "testSupport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace quorral;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// A loopback port on which nothing listens: connections are refused.
int refusedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

std::vector<std::string> lines(const test::CapturedLog& log, const std::string& level) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        if (line.starts_with(level + " - ")) out.push_back(line.substr(level.size() + 3));
    }
    return out;
}

}  // namespace

TEST(ConnectionManager, RetriesARefusedPortAfterGrowingPauses) {
    test::CapturedLog log;
    std::vector<std::chrono::seconds> pauses;
    ConnectionManager* self = nullptr;
    ConnectionManager::Options options;
    options.host = "127.0.0.1";
    options.port = refusedPort();
    options.reconnect_delay = 5;
    options.max_reconnect_delay = 60;
    options.pause = [&](std::chrono::seconds d) {
        pauses.push_back(d);
        if (pauses.size() == 7) self->close_connection();
    };
    bool connected = false;
    ConnectionManager manager([&] { connected = true; }, options);
    self = &manager;
    manager._connection_loop();  // on this thread; it ends once closed

    EXPECT_THAT(pauses, ElementsAre(5s, 10s, 20s, 40s, 60s, 60s, 60s));
    EXPECT_FALSE(connected);
    EXPECT_FALSE(manager.isConnected());
    const auto warnings = lines(log, "WARNING");
    ASSERT_EQ(warnings.size(), 7u);
    EXPECT_EQ(warnings[0], "Connection failed, retrying in 5 seconds...");
    EXPECT_EQ(warnings[4], "Connection failed, retrying in 60 seconds...");
    const auto errors = lines(log, "ERROR");
    ASSERT_EQ(errors.size(), 7u);
    EXPECT_EQ(errors[0], "Failed to establish connection: Connection refused");
}

TEST(ConnectionManager, TheDefaultPauseEndsAtTheClose) {
    ConnectionManager::Options options;
    options.host = "127.0.0.1";
    options.port = refusedPort();
    options.reconnect_delay = 60;
    ConnectionManager manager(nullptr, options);
    manager.start_connection();
    std::this_thread::sleep_for(200ms);
    const auto before = std::chrono::steady_clock::now();
    manager.stopAndWait();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_FALSE(manager.running());
}

TEST(ConnectionManager, AMissingCaFileFailsTheAttemptAfterTheTcpConnect) {
    test::CapturedLog log;
    test::TempDir dir;
    boost::asio::io_context io;
    // Connections complete in the listen backlog; nobody answers them.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ConnectionManager::Options options;
    options.host = "127.0.0.1";
    options.port = acceptor.local_endpoint().port();
    options.caFile = dir / "stationsCA.crt";
    ConnectionManager manager(nullptr, options);
    EXPECT_FALSE(manager._establish_connection());
    EXPECT_FALSE(manager.isConnected());
    EXPECT_TRUE(log.contains("INFO - Basic socket connection established successfully"));
    EXPECT_TRUE(log.contains("WARNING - Unexpected error during SSL setup: [Errno 2] No such file or directory: '" +
                             options.caFile.string() + "'."));

    // A CA file that holds no certificate is a TLS error.
    dir.write("stationsCA.crt", "not a certificate\n");
    EXPECT_FALSE(manager._establish_connection());
    EXPECT_TRUE(log.contains("WARNING - SSL connection failed: "));
}

TEST(ConnectionManager, AHandshakeThatGetsNoAnswerRunsIntoTheIoTimeOut) {
    test::CapturedLog log;
    test::TempDir dir;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ConnectionManager::Options options;
    options.host = "127.0.0.1";
    options.port = acceptor.local_endpoint().port();
    // Any loadable CA file does: the handshake never gets an answer.
    options.caFile = "/etc/ssl/certs/ca-certificates.crt";
    if (!std::filesystem::exists(options.caFile)) GTEST_SKIP() << "no CA bundle on this machine";
    options.ioTimeout = 300ms;
    ConnectionManager manager(nullptr, options);
    EXPECT_FALSE(manager._establish_connection());
    EXPECT_TRUE(log.contains("WARNING - Unexpected error during SSL setup: Connection timed out."));
}
