/*
 * Exercises the WebSocket server in two ways. The first tests hand it in-memory clients or call
 * its masking function directly, with no network; the rest start it on a loopback port through
 * RunningServer and talk to it with real WebSocket connections. There, a test registers scripted
 * actions with the dispatcher, connects clients, sends JSON commands and checks what comes back,
 * the count of connected clients and the captured log. Tests that need a connected, listening
 * client take it from reader(), while a TestClient on which reading() is not called plays a peer
 * that has gone silent.
 */
#include "channels/Ludsockets.h"

#include "CallbackManager.h"
#include "dispatch/ClientCommand.h"
#include "dispatch/InterpretInterface.h"
#include "manager/actionTable.h"
#include "dispatch/uiTestSupport.h"
#include "common/jsonText.h"
#include "common/workerThreads.h"
#include "testSupport.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace quorral;

namespace {

// Keeps a copy of each text handed to it, in order of arrival. The test looks at received without
// taking the lock, so it relies on delivery being finished when the sending call returns.
class RecordingClient : public WsClient {
public:
    void send(std::shared_ptr<const std::string> data, bool) override {
        std::lock_guard lock(mutex_);
        received.push_back(*data);
    }
    std::vector<std::string> received;

private:
    std::mutex mutex_;
};

}  // namespace

// The client in both channels is the one that shows duplicates: a broadcast sent per subscription
// would reach it twice. The one that left was subscribed first, so its empty list shows that
// leaving took effect rather than that it never joined.
TEST(LudSocket, BroadcastsReachEverySubscribedClientOnceAndNobodyElse) {
    EventManager events;
    InterpretInterface dispatcher(events, actionTable());
    LudSocket server(dispatcher);
    auto twoChannels = std::make_shared<RecordingClient>();
    auto oneChannel = std::make_shared<RecordingClient>();
    auto unsubscribed = std::make_shared<RecordingClient>();
    auto left = std::make_shared<RecordingClient>();
    server.subscribe("main", twoChannels);
    server.subscribe("UI", twoChannels);
    server.subscribe("UI", oneChannel);
    server.subscribe("main", left);
    server.unsubsribeAll(left);

    server.reload_ui();
    // A JSON string goes out as its bare text, without quotes, as the expected list below shows.
    server.sendAll(Json("plain text"));
    server.sendToChannel(Json{{"Request", "downloadFileStatus"}}, "UI");
    server.sendToChannel(Json{{"x", 1}}, "main");
    // A number is refused with an exception, and the comparisons below also show that no client
    // received anything for it.
    EXPECT_THROW(server.sendAll(Json(5)), std::invalid_argument);

    const std::vector<std::string> broadcasts = {R"({"Request": "reloadUI", "Status": "ok"})", "plain text"};
    auto expected = broadcasts;
    // The expected list grows between the comparisons: the client on "UI" alone must have the two
    // broadcasts and this message, and the one on both channels also has the later message to
    // "main".
    expected.push_back(R"({"Request": "downloadFileStatus"})");
    EXPECT_EQ(oneChannel->received, expected);
    expected.push_back(R"({"x": 1})");
    EXPECT_EQ(twoChannels->received, expected);
    EXPECT_TRUE(unsubscribed->received.empty());
    EXPECT_TRUE(left->received.empty());
}

// The nested object, the object inside a list and the key newPassword2 show that neither depth nor
// a longer key name hides a secret. The mask is five asterisks even for a one-letter value, so it
// does not give away the length, and "keep" stays readable.
TEST(LudSocket, LoggedMessagesHaveSecretsMaskedAtAnyDepth) {
    const Json message = Json::parse(
        R"({"Request": "x", "token": "t", "Params": {"password": "p", "list": [{"newPassword2": "n"}], "keep": "k", "keyFile": "a2V5"}})");
    EXPECT_EQ(maskedSecrets(message), Json::parse(R"({"Request": "x", "token": "*****",
        "Params": {"password": "*****", "list": [{"newPassword2": "*****"}], "keep": "k", "keyFile": "*****"}})"));
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// A WebSocket client of the test server on loopback. Before reading() it is
// driven synchronously (and answers nothing: a peer that is gone once it
// stops writing); reading() hands it to a thread of its own that keeps
// reading, answering the server's pings, and collects the messages.
class TestClient {
public:
    explicit TestClient(std::uint16_t port) : ws_(io_) {
        beast::get_lowest_layer(ws_).connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ws_.handshake("127.0.0.1", "/");
    }
    // The close is posted because, once reading() was called, the stream belongs to the thread
    // that runs io_. It makes the pending read fail, no further read is started, run() is left
    // without work and the join can return. Without reading() the posted call never runs, and the
    // stream's own destructor closes the socket.
    ~TestClient() {
        asio::post(io_, [this] { beast::get_lowest_layer(ws_).close(); });
        if (thread_.joinable()) thread_.join();
    }

    void send(const std::string& text) {
        if (!thread_.joinable()) {
            ws_.text(true);
            ws_.write(asio::buffer(text));
            return;
        }
        // The stream is now in use by the reading thread, so the write is started there and this
        // call waits for its completion. That wait is also what keeps text and done alive for the
        // lambdas, which hold them by reference. A failed write releases the caller just like a
        // successful one.
        std::promise<void> done;
        asio::post(io_, [&] {
            ws_.text(true);
            ws_.async_write(asio::buffer(text), [&](beast::error_code, std::size_t) { done.set_value(); });
        });
        done.get_future().wait();
    }

    // A close handshake, before reading().
    void close() { ws_.close(websocket::close_code::normal); }

    void reading() {
        // The first read has to be pending before the thread starts, since run() returns at once
        // when the context has no work.
        readNext();
        thread_ = std::thread([this] { io_.run(); });
    }

    // The next message that arrives within `wait`; none when the
    // connection has ended or nothing came.
    std::optional<WsMessage> next(std::chrono::milliseconds wait = 10s) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, wait, [&] { return !messages_.empty() || ended_; })) return std::nullopt;
        // Messages already queued are still handed out after the connection has ended; only an
        // empty queue gives none.
        if (messages_.empty()) return std::nullopt;
        WsMessage message = std::move(messages_.front());
        messages_.pop_front();
        return message;
    }
    // The next text message, binary ones skipped.
    std::string nextText() {
        // Each skipped binary message starts a new wait of up to 10 seconds. An empty string means
        // that no text came or the connection ended.
        while (const auto message = next()) {
            if (!message->binary) return message->data;
        }
        return {};
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    // Keeps one read pending at a time by starting the next from the handler of the last, until an
    // error ends the chain. Starting it while the lock is held cannot deadlock, because an
    // asynchronous read does not call its handler from within the call that starts it.
    void readNext() {
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            std::lock_guard lock(mutex_);
            if (ec) {
                ended_ = true;
            } else {
                messages_.push_back({beast::buffers_to_string(buffer_.data()), !ws_.got_text()});
                // The buffer is emptied only after its bytes were copied; left as it is, the next
                // message would be appended to this one.
                buffer_.consume(buffer_.size());
            }
            changed_.notify_all();
            if (!ec) readNext();
        });
    }

    // Declared before the stream that uses it, so it is destroyed after it.
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<WsMessage> messages_;
    bool ended_ = false;
};

// Holds the calls of a scripted action until released.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        // Counts arrivals and is not lowered again, so waitForCallers(1) stays true after the
        // caller has gone through.
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool waitForCallers(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        // The gate stays open from here on: later callers pass without waiting.
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// The server on a free port of loopback, with local clients admitted
// without a login.
struct RunningServer {
    explicit RunningServer(WsLimits limits = {}) {
        LudSocket::Options options;
        options.alwaysToken = false;
        options.certificateFolder = noCertificates.path();
        options.limits = limits;
        // The options are complete before the server is built from them. Port 0 lets the system
        // choose a free one, and start() returns the port that clients must use.
        server = std::make_shared<LudSocket>(dispatcher, options);
        port = server->start(0);
    }
    ~RunningServer() { server->stop(); }

    void add(const std::string& name, test::ScriptedAction::Body body) {
        dispatcher.Actions.append(
            std::make_shared<test::ScriptedAction>(name, EtokenRequireLevel::NeverRequire, std::move(body)));
    }
    // A client admitted, reading, past its update-check reply.
    std::unique_ptr<TestClient> reader() {
        auto client = std::make_unique<TestClient>(port);
        client->reading();
        // The server's first text on a new connection is its update-check reply. Taking it here
        // lets a test treat the next text as the answer to its own command.
        client->nextText();
        return client;
    }
    // Polls every 20 ms and returns at the first match, so it shows that the count was reached,
    // not that it stays there.
    bool countBecomes(int expected, std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (server->connectedClientsCount() != expected) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    test::CapturedLog log;
    test::TempDir noCertificates;
    EventManager events;
    // Built from events, which therefore has to be declared above it.
    InterpretInterface dispatcher{events, actionTable()};
    std::shared_ptr<LudSocket> server;
    std::uint16_t port = 0;
};

std::string pattern(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    // With seed 0 the bytes begin 0, 131, 11 (262 % 251). The sequence repeats every 251 bytes,
    // which does not divide the power-of-two sizes in common use, so a piece that is lost or moved
    // shows up, and a different seed tells one chunk from another.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
    return bytes;
}

}  // namespace

TEST(LudSocket, FileRepliesArriveWholeAndInOrderWhateverTheirSize) {
    WsLimits limits;
    limits.maxPendingBytes = 1 << 20;
    RunningServer s(limits);
    // Far more than the queue's bound at once, and one chunk beyond it.
    std::vector<std::string> chunks;
    // These are 24 chunks of 256 KiB, 6 MiB together, against a bound of 1 MiB; the 3 MiB chunk
    // after them exceeds the bound all by itself.
    for (int i = 0; i < 24; ++i) chunks.push_back(pattern(256 << 10, i));
    chunks.push_back(pattern(3 << 20, 99));
    // Declared after the chunks so that it is destroyed before them: the producer reads them by
    // reference.
    WorkerThreads producers;
    s.add("bigFile", [&](Request& request, const ActionArgs&) {
        request.setResponseFile("big.bin");
        // Far more than the reply's window too: appended as the client takes them.
        startFileProducer(producers, request.shared_from_this(), [&chunks](Request& reply) {
            for (const auto& chunk : chunks) reply.appendFileBytes(chunk);
        });
    });
    const auto client = s.reader();
    client->send(R"({"Request": "bigFile"})");
    for (const auto& chunk : chunks) {
        const auto message = client->next();
        ASSERT_TRUE(message) << "the file stopped after its first chunks";
        EXPECT_TRUE(message->binary);
        ASSERT_EQ(message->data.size(), chunk.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
        EXPECT_TRUE(message->data == chunk);
    }
    // The connection must still serve commands after the file, and the log must show that the full
    // queue was not taken for a client that does not read.
    client->send(R"({"Request": "noSuchCommand"})");
    EXPECT_THAT(client->nextText(), testing::HasSubstr(R"("Status": "error")"));
    EXPECT_FALSE(s.log.contains("Dropping websocket client"));
}

TEST(LudSocket, PeersThatAnswerNoPingLoseTheirSlotsLiveIdleOnesKeepThem) {
    WsLimits limits;
    limits.keepAliveTimeout = 1s;
    RunningServer s(limits);
    s.add("slowFile", [&](Request& request, const ActionArgs&) {
        // A file whose chunks come slowly: the stream waits between them
        // for longer than the keep-alive.
        request.setResponseFile("slow.bin");
        // The captured pointer keeps the request alive after the action has returned. Three pauses
        // of 900 ms make the file last about 2.7 s, well past the 1 s keep-alive, so the download
        // survives only if its client still counts as alive.
        std::thread([keep = request.shared_from_this()] {
            for (int i = 0; i < 3; ++i) {
                std::this_thread::sleep_for(900ms);
                keep->appendFileBytes(pattern(1000, i));
            }
            keep->setReady();
        }).detach();
    });
    const auto idle = s.reader();
    const auto downloading = s.reader();
    downloading->send(R"({"Request": "slowFile"})");
    TestClient gone(s.port);  // reads nothing, answers no ping
    // All three must be counted first; otherwise a count of two below could mean that the silent
    // peer had not been admitted yet.
    ASSERT_TRUE(s.countBecomes(3, 2s));

    EXPECT_TRUE(s.countBecomes(2, 3s)) << "the silent peer kept its slot";
    for (int i = 0; i < 3; ++i) {
        const auto chunk = downloading->next();
        ASSERT_TRUE(chunk && chunk->binary) << "the client downloading was dropped";
        EXPECT_EQ(chunk->data, pattern(1000, i));
    }
    // Another stretch longer than the keep-alive in which the idle client sends no command. Its
    // pending read answers the pings, and that alone has to keep its slot.
    std::this_thread::sleep_for(1500ms);
    idle->send(R"({"Request": "noSuchCommand"})");
    EXPECT_THAT(idle->nextText(), testing::HasSubstr(R"("Request": "noSuchCommand")"));
    EXPECT_EQ(s.server->connectedClientsCount(), 2);
    // 1006 is the code WebSocket reserves for a connection that ended without a close frame.
    EXPECT_TRUE(s.log.contains("WebSocket closed: 1006 - "));
}

// Each case leaves one limit within reach. In the first, a few replies of 64 KiB fill the 256 KiB
// queue; in the second, the queue may hold 1 GiB, so the 2 s keep-alive ends first.
TEST(LudSocket, AClientThatReadsNothingIsDroppedAsSuchAndLoggedOnce) {
    // Dropped at the queue's bound, or when the keep-alive ends it while
    // messages wait for it: the one warning, and no error line for it.
    const struct {
        const char* what;
        std::size_t maxPendingBytes;
        std::chrono::seconds keepAlive;
        std::size_t replyBytes;
    } cases[] = {
        {"at the queue's bound", 256 << 10, 60s, 64 << 10},
        {"by the keep-alive", std::size_t{1} << 30, 2s, 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WsLimits limits;
        limits.maxPendingBytes = c.maxPendingBytes;
        limits.keepAliveTimeout = c.keepAlive;
        RunningServer s(limits);
        const std::string big = replyText(Json{{"x", std::string(c.replyBytes, 'x')}});
        s.add("bigReply", [&](Request& request, const ActionArgs&) { request.add_to_Response(Json{{"Response", big}}); });
        TestClient stalled(s.port);
        // Subscribes to a repeating command, so replies keep coming although this client sends
        // nothing more and never calls reading().
        stalled.send(R"({"Requests": [{"Request": "bigReply", "Interval": 100}], "Channel": "fast"})");
        const auto live = s.reader();
        ASSERT_TRUE(s.countBecomes(2, 2s));
        // Socket buffers fill first; then the queue reaches its bound, or the keep-alive ends.
        EXPECT_TRUE(s.countBecomes(1, 50s));
        EXPECT_TRUE(s.log.contains("WARNING - Dropping websocket client 127.0.0.1 that does not read its messages"));
        for (const auto& line : s.log.lines()) {
            // Leaving out the first letter matches both "Websocket" and "websocket", and likewise
            // both forms with a capital S. Only lines that begin with ERROR count.
            const bool aboutIt = line.find("ebsocket") != std::string::npos || line.find("ebSocket") != std::string::npos;
            EXPECT_FALSE(line.rfind("ERROR", 0) == 0 && aboutIt) << line;
        }
        live->send(R"({"Request": "noSuchCommand"})");
        EXPECT_THAT(live->nextText(), testing::HasSubstr(R"("Request": "noSuchCommand")"));
    }
}

TEST(LudSocket, ASlowCommandHoldsUpNeitherOtherClientsNorTheChannels) {
    RunningServer s;
    Gate gate;
    s.add("slow", [&](Request&, const ActionArgs&) { gate.pass(); });
    const auto waiting = s.reader();
    const auto other = s.reader();
    other->send(R"({"Requests": [{"Request": "noSuchCommand", "Interval": 100}], "Channel": "ticks"})");
    EXPECT_THAT(other->nextText(), testing::HasSubstr("Configuration applied successfully"));
    waiting->send(R"({"Request": "slow"})");
    // Makes sure the slow command is really running before the other client is tested against it.
    ASSERT_TRUE(gate.waitForCallers(1));
    for (int i = 0; i < 3; ++i) EXPECT_THAT(other->nextText(), testing::HasSubstr(R"("Request": "noSuchCommand")"));
    other->send(R"({"Request": "getVersion"})");
    std::string reply;
    // Channel messages keep arriving between the replies, so they are skipped until the answer to
    // getVersion appears; an empty text means that nothing came in time.
    while (reply.find(R"("Request": "getVersion")") == std::string::npos) {
        reply = other->nextText();
        ASSERT_FALSE(reply.empty()) << "no answer while another client's command runs";
    }
    gate.open();
    EXPECT_THAT(waiting->nextText(), testing::HasSubstr(R"("Request": "slow")"));
}

namespace {

// Takes every descriptor the process may still open, but for the few it
// needs to give them back; gives them back when destroyed.
class DescriptorsTaken {
public:
    DescriptorsTaken() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // Only the soft limit is lowered, to at most 4096, which keeps the loop below short where
        // the limit is very high. The hard limit stays as it was, so the destructor can restore
        // the saved value.
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        // Duplicates descriptor 0 until the system refuses, and remembers each copy for the
        // destructor.
        for (int copy; (copy = ::dup(0)) >= 0;) taken_.push_back(copy);
    }
    ~DescriptorsTaken() {
        for (const int copy : taken_) ::close(copy);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

}  // namespace

TEST(LudSocket, AcceptingGoesOnAfterTheProcessRanOutOfDescriptors) {
    RunningServer running;
    asio::io_context io;
    websocket::stream<beast::tcp_stream> late(io);
    // The socket is opened while descriptors are still to be had; connecting it later needs no new
    // one in this process, which is also the server's.
    beast::get_lowest_layer(late).socket().open(asio::ip::tcp::v4());
    {
        DescriptorsTaken none;
        // Its connection waits in the backlog while the server cannot take it.
        beast::get_lowest_layer(late).connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), running.port));
        // Gives the server time to run into the failing accept before the descriptors come back at
        // the end of the scope.
        std::this_thread::sleep_for(300ms);
    }
    beast::get_lowest_layer(late).expires_after(5s);
    // The system completed the TCP connection by itself, but the handshake needs an answer from
    // the server, so it succeeds only if accepting was resumed.
    late.handshake("127.0.0.1", "/");
    beast::flat_buffer buffer;
    late.read(buffer);
    EXPECT_NE(beast::buffers_to_string(buffer.data()).find("checkUpdate"), std::string::npos);
}
