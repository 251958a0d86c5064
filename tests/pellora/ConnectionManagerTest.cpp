/*
 * Drives ConnectionManager against loopback ports that refuse, drop, or never answer, and checks
 * its retries, pauses and log lines. Most tests call _connection_loop or _establish_connection on
 * the test's own thread, which keeps the order of events fixed; one uses the background thread
 * through start_connection and stopAndWait. Where a pause callback is given, it records the
 * requested delay without sleeping and closes the manager to end the loop.
 */
#include "pellora/ConnectionManager.h"

#include "testSupport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace quorral;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// A loopback port on which nothing listens: connections are refused.
int refusedPort() {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes when the function returns,
    // and from then on connections to that number are refused.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Returns the messages of one level with the "LEVEL - " start cut off, in log order; the 3 is the
// length of " - ".
std::vector<std::string> lines(const test::CapturedLog& log, const std::string& level) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        if (line.starts_with(level + " - ")) out.push_back(line.substr(level.size() + 3));
    }
    return out;
}

// A cloud service on 127.0.0.1 that completes each TLS handshake and closes
// the connection at once; its self-signed certificate is the CA file.
class DroppingService {
public:
    DroppingService() {
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout '" + (dir / "key.pem").string() + "' -out '" +
            caFile().string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "openssl";
        tls.use_certificate_chain_file(caFile().string());
        tls.use_private_key_file((dir / "key.pem").string(), boost::asio::ssl::context::pem);
        // The first accept has to be queued before the thread starts, because run returns at once
        // when there is no work.
        accept();
        thread = std::thread([this] { io.run(); });
    }
    ~DroppingService() {
        // An accept is normally pending, which would keep run going, so stop comes first. The join
        // must be over before the members that the thread uses are destroyed.
        io.stop();
        thread.join();
    }
    std::filesystem::path caFile() const { return dir / "cert.pem"; }
    int port() const { return acceptor.local_endpoint().port(); }
    // Counted on the service's thread and read by the test, hence atomic.
    std::atomic<int> handshakes{0};

private:
    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec) return;
            auto stream = std::make_shared<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>(std::move(socket), tls);
            // The handler holds the shared pointer, which keeps the stream alive until the
            // handshake has ended, well after this function returns.
            stream->async_handshake(boost::asio::ssl::stream_base::server, [this, stream](boost::system::error_code e) {
                if (!e) ++handshakes;
                boost::system::error_code ignored;
                stream->lowest_layer().close(ignored);
            });
            // Queues the next accept without waiting for the handshake just begun, so the service
            // goes on taking connections.
            accept();
        });
    }

    test::TempDir dir;
    boost::asio::io_context io;
    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread;
};

}  // namespace

TEST(ConnectionManager, AConnectionThatEndsAtOnceWithoutAnswerCountsAsAFailedAttempt) {
    test::CapturedLog log;
    DroppingService service;
    // What the data loop of each connection does; every server close ends it.
    enum class Turn { drop, answer, linger };
    const std::vector<Turn> turns{Turn::drop, Turn::drop, Turn::answer, Turn::drop, Turn::linger, Turn::drop};
    std::vector<std::chrono::seconds> pauses;
    std::size_t connections = 0;
    // The callbacks need the manager but are built before it, so they reach it through this
    // pointer, which is set before the loop runs.
    ConnectionManager* self = nullptr;
    ConnectionManager::Options options;
    options.host = "127.0.0.1";
    options.port = service.port();
    options.caFile = service.caFile();
    options.reconnect_delay = 5;
    options.shortConnection = 1s;
    options.pause = [&](std::chrono::seconds d) {
        pauses.push_back(d);
        // Once all six turns are used, the pause that follows the last drop closes the manager,
        // and the loop ends.
        if (connections == turns.size()) self->close_connection();
    };
    ConnectionManager manager(
        [&] {
            if (connections == turns.size()) return self->close_connection();  // one more than asked for
            const Turn turn = turns[connections++];
            EXPECT_EQ(self->sock().receive(100), "");  // the service has closed
            if (turn == Turn::answer) self->requestAnswered();
            // 1200 ms is more than the shortConnection limit of 1 s, so this connection counts as
            // one that lasted although nothing was answered.
            if (turn == Turn::linger) std::this_thread::sleep_for(1200ms);
        },
        options);
    self = &manager;
    manager._connection_loop();  // on this thread; it ends once closed

    // Dropped at once: 5, 10; answered: no pause, back to 5; dropped: 5;
    // lasted: no pause; dropped: 5.
    EXPECT_THAT(pauses, ElementsAre(5s, 10s, 5s, 5s));
    EXPECT_EQ(connections, turns.size());
    // Six handshakes but four pauses: after the answered and the lingering connection the manager
    // connects again without waiting.
    EXPECT_EQ(service.handshakes.load(), static_cast<int>(turns.size()));
    EXPECT_THAT(lines(log, "WARNING"), ElementsAre("Connection failed, retrying in 5 seconds...",
                                                   "Connection failed, retrying in 10 seconds...",
                                                   "Connection failed, retrying in 5 seconds...",
                                                   "Connection failed, retrying in 5 seconds..."));
}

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

    // The delay doubles from 5 and is capped: after 40 would come 80, which max_reconnect_delay
    // cuts to 60. The seventh pause closes the manager.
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
    // Gives the background thread time to be refused and enter its 60 second pause. stopAndWait
    // must then wake it, or the 5 second limit below is missed.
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
    // The directory is still empty, so the path names no file. The later write creates it with
    // useless content for a second attempt by the same manager.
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
    // The listen backlog completes the TCP connect, so this short limit is what ends the wait for
    // the server's side of the handshake.
    options.ioTimeout = 300ms;
    ConnectionManager manager(nullptr, options);
    EXPECT_FALSE(manager._establish_connection());
    // A time-out is logged as an unexpected error, not as "SSL connection failed", which is the
    // text for a CA file without a certificate.
    EXPECT_TRUE(log.contains("WARNING - Unexpected error during SSL setup: Connection timed out."));
}
