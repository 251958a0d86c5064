/*
 * Serves WebSocket clients: accepts them, lets them in by address, login or token, runs their
 * commands and subscribes them to channels. Each connection has one coroutine on the loop,
 * websocket_handler, which goes from the handshake through the update check to the read loop and
 * the clean-up. Commands run on thread pools beside the loop and their coroutine resumes on the
 * loop with the reply. Client slots are counted in one atomic number: the handshake takes a slot
 * and onClientDisconnect gives it back. start() must come before the rest, and stop() takes things
 * down in a fixed order.
 */
#include "channels/Ludsockets.h"

#include "dispatch/ClientCommand.h"
#include "dispatch/InterpretInterface.h"
#include "dispatch/Request.h"
#include "dispatch/TokenManager.h"
#include "common/mapNotation.h"
#include "UserInterface/serverTls.h"
#include "common/threadName.h"
#include "channels/messageEncoding.h"
#include "config.h"
#include "common/jsonText.h"
#include "loadBuildParams.h"
#include "logger.h"
#include "common/requestJson.h"
#include "channels/deleteChannel.h"
#include "channels/getChannelList.h"
#include "requestActions/login.h"
#include "channels/subscribeChannel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <iostream>
#include <latch>

namespace quorral {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const std::string tokenInvalidText = R"({"Request": "tokenInvalid", "Status": "ok"})";
const std::string serverFull = "Server is full";
const std::string noReason;
// Pause after the system refused a client for want of resources.
constexpr std::chrono::milliseconds acceptRefusedPause{100};
// Threads that run the clients' commands, and the update checks of newly
// admitted clients, beside the loop.
constexpr std::size_t commandThreads = 2;
constexpr std::size_t updateThreads = 2;

// A pool of `count` threads, each named `name`: each thread takes one naming
// job, as none ends before all have begun.
std::unique_ptr<boost::asio::thread_pool> namedPool(std::size_t count, const std::string& name) {
    auto pool = std::make_unique<boost::asio::thread_pool>(count);
    // Shared with the jobs because wait() below may return while some of them are still leaving
    // arrive_and_wait().
    auto named = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        boost::asio::post(*pool, [named, name] {
            nameThisThread(name);
            named->arrive_and_wait();
        });
    }
    named->wait();
    return pool;
}

// A client of this machine or of the box's access point: a plain prefix
// test, so 127.0.0.15 is local too.
bool isLocalClient(const std::string& ip) { return ip.starts_with("192.168.5.") || ip.starts_with("127.0.0.1"); }

// An empty text counts as blank too. The characters are taken as unsigned because isspace is
// undefined for negative values, which UTF-8 bytes would give where char is signed.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::shared_ptr<const std::string> shared(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// What the first message of a client asks for.
struct HandshakeDecision {
    // rawToken is the default, so an empty decision means "treat the message as a token".
    enum Kind { refuse, login, rawToken } kind = rawToken;
    Json command;
};

// Sorts the first message without checking any credentials. A text that is not JSON, or an object
// without "Request", is taken as a token; a "Request" other than "login" is refused. A login whose
// password is a number, such as {"Request": "login", "Params": {"password": 5}}, also ends up as a
// token, which handshake then validates as plain text.
HandshakeDecision decide(const std::string& authMessage) {
    try {
        Json message = readRequestJson(authMessage);
        if (!message.is_object() || !message.contains("Request")) return {};
        if (message["Request"] != "login") return {HandshakeDecision::refuse, {}};
        const Json params = message.value("Params", Json::object());
        if (!params.is_object() || !params.value("password", Json("")).is_string()) return {};
        return {HandshakeDecision::login, std::move(message)};
    } catch (const std::exception&) {
        return {};
    }
}

// How a handshake's "login" went. The password is checked by the "login"
// command, so the API's throttle of failed logins per address holds for
// both doors.
struct LoginOutcome {
    // `failed` covers replies that match none of the known forms; handshake then goes on to try
    // the message as a token.
    enum Kind { admitted, wrongPassword, refused, failed } kind = failed;
    std::string text;  // the token, or the reply of a refused login
};

// Runs the command through the dispatcher and reads the outcome from its reply: a non-empty text
// under "Response"/"token" admits the client, and otherwise "StatusMessage" tells a wrong password
// from a throttled address. The throttled text is compared by its beginning only, so more may
// follow it, and that reply is kept to be passed on to the client.
LoginOutcome logIn(InterpretInterface& dispatcher, const Json& command, const std::string& ip) {
    Request login(command, ip, false);
    dispatcher.interpret_Request(login);
    const Json reply = login.get_response();
    const Json response = reply.value("Response", Json::object());
    if (response.is_object()) {
        const Json token = response.value("token", Json());
        if (token.is_string() && !token.get_ref<const std::string&>().empty()) {
            return {LoginOutcome::admitted, token.get<std::string>()};
        }
    }
    const Json message = reply.value("StatusMessage", Json(""));
    if (message == loginAction::wrongPasswordText) return {LoginOutcome::wrongPassword, {}};
    if (message.is_string() && message.get_ref<const std::string&>().starts_with(loginAction::throttledText)) {
        return {LoginOutcome::refused, login.get_response_to_send()};
    }
    return {};
}

// A broadcast's text: an object as reply text, a text as it is.
std::shared_ptr<const std::string> broadcastText(const Json& message) {
    if (message.is_string()) return shared(message.get<std::string>());
    if (message.is_object()) return shared(replyText(message));
    throw std::invalid_argument(std::string("Wrong websocket send type ") + message.type_name());
}

}  // namespace

LudSocket::LudSocket(InterpretInterface& dispatcher) : LudSocket(dispatcher, Options{}) {}

LudSocket::LudSocket(InterpretInterface& dispatcher, Options options)
    : ChannelBroker(dispatcher, "ws-channel"), options_(std::move(options)) {}

LudSocket::~LudSocket() { stop(); }

// The order matters: restoreChannels needs the loop that setLoop hands over, and acceptLoop is
// spawned last so that no client is taken before the channels and their actions are in place.
// Failures to open, bind or listen are thrown to the caller.
std::uint16_t LudSocket::start(std::uint16_t port) {
    asyncloop = std::make_unique<AsyncLoop>("ws-loop");
    commandPool_ = namedPool(commandThreads, "ws-command");
    updatePool_ = namedPool(updateThreads, "ws-update");
    setLoop(asyncloop.get());
    setSendingInterface(wsSender);

    // Decided once, at start: without a certificate tls_ stays empty and the connections are made
    // without TLS.
    if (hasServerCertificate(options_.certificateFolder)) {
        tls_ = std::make_shared<asio::ssl::context>(serverTlsContext(options_.certificateFolder));
    }
    acceptor_ = std::make_unique<tcp::acceptor>(asyncloop->context());
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    acceptor_->open(endpoint.protocol());
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen();
    // Read back from the socket because a port of 0 lets the system choose one.
    const auto bound = acceptor_->local_endpoint().port();

    restoreChannels();
    appendActions();
    const std::string line = tls_ ? "Starting WebSocket server with SSL" : "Starting WebSocket server without SSL";
    std::cout << line << std::endl;
    logger().info(line);
    asio::co_spawn(asyncloop->context(), acceptLoop(), asio::detached);
    return bound;
}

void LudSocket::stop() {
    // The exchange lets just the first call through, so the destructor can call stop() again after
    // an explicit stop.
    if (stopped_.exchange(true) || !asyncloop) return;
    // The loop stops first, so no coroutine goes on while the clients and the sender are emptied.
    // The pools are joined before the loop is destroyed, because their jobs refer to requests held
    // in suspended coroutines and post back to the loop's executor. The broker lets go of the loop
    // through setLoop(nullptr) just before the loop itself goes.
    asyncloop->stop();
    if (commandPool_) commandPool_->join();
    if (updatePool_) updatePool_->join();
    clearAll();
    wsSender->clear();
    clients.clear();
    acceptor_.reset();
    setLoop(nullptr);
    asyncloop.reset();
}

void LudSocket::restoreChannels() {
    const Json stored = config().getWebsocket();
    // Errors are caught per channel, so a definition that cannot be restored costs that channel
    // only.
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        try {
            restoreChannel(it.value(), it.key());
            wsSender->ensureChannel(it.key());
        } catch (const std::exception& e) {
            logger().error("Error restoring channel", it.key(), e.what());
        }
    }
}

void LudSocket::appendActions() {
    // shared_from_this needs an owning shared_ptr, so this cannot be called from the constructor;
    // start() therefore requires the object to be held by one.
    auto self = shared_from_this();
    dispatcher_.Actions.append(std::make_shared<subscribeWS>(self));
    dispatcher_.Actions.append(std::make_shared<wsChannelList>());
    dispatcher_.Actions.append(std::make_shared<deleteWSChannel>(self));
}

asio::awaitable<void> LudSocket::acceptLoop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // A closed acceptor or a cancelled accept ends the coroutine for good; the other errors
        // are treated as passing.
        if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
        if (ec) {
            // Out of descriptors or memory, or a client gone before it was
            // taken: accepting goes on shortly.
            co_await pause(acceptRefusedPause);
            continue;
        }
        // Messages, file chunks and TLS records go out one after another:
        // none waits for the client's acknowledgement of the one before.
        socket.set_option(tcp::no_delay(true), ec);
        try {
            auto connection = makeWsConnection(std::move(socket), tls_, options_.limits);
            asio::co_spawn(asyncloop->context(), websocket_handler(std::move(connection)), asio::detached);
        } catch (const std::exception& e) {
            logger().error("Websocket handler error:", e.what());
        }
    }
}

asio::awaitable<void> LudSocket::pause(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

bool LudSocket::reserveSlot() {
    // The limit is tested and the count raised as one step. With one slot left and two callers,
    // one exchange succeeds; the other fails, reloads `count`, finds the server full and returns
    // false. A failed exchange without a real change just repeats the test.
    int count = connectedClients_.load();
    do {
        if (count >= webSocketMaxClients) return false;
    } while (!connectedClients_.compare_exchange_weak(count, count + 1));
    return true;
}

asio::awaitable<void> LudSocket::websocket_handler(std::shared_ptr<WsConnection> connection) {
    try {
        co_await connection->accept();
    } catch (const std::exception&) {
        co_return;
    }
    // An early look that spares a full server the handshake. It reserves nothing: the count can
    // change while the handshake waits for the client, so handshake calls reserveSlot for the
    // binding answer.
    const int count = connectedClients_.load();
    logger().info("Client connected.", count >= webSocketMaxClients ? "True" : "False", count, webSocketMaxClients);
    logger().info("Client connected.", connection->ip, connection->port);
    logger().info("websocket client ip.", connection->ip);
    bool admitted = false;
    try {
        if (count >= webSocketMaxClients) {
            co_await connection->closeNow(1000, serverFull);
        } else {
            admitted = co_await handshake(connection);
        }
    } catch (const std::exception&) {
        admitted = false;
    }
    if (!admitted) co_return;

    // From here on the client holds a slot, and the way out leads through onClientDisconnect
    // below, which looks for the connection in `clients` before giving the slot back.
    clients.insert(connection);
    connection->admit();
    bool closeAtEnd = false;
    // False means that the client could not be written to; the read loop is then skipped and the
    // clean-up follows directly.
    const bool pushed = co_await pushUpdateCheck(connection);
    while (pushed) {
        WsMessage message;
        try {
            message = co_await connection->read();
        } catch (const boost::system::system_error& e) {
            logEnd(*connection, e);
            break;
        }
        // Three kinds of failure are told apart. Unreadable JSON or encoding is logged and the
        // client may go on. A connection error sets `ended` and leaves the loop without a close of
        // our own. Other exceptions fill `failure`, which closes the connection with code 1000.
        std::string failure;
        bool ended = false;
        try {
            co_await handleMessage(message, connection);
        } catch (const RequestJsonError& e) {
            logger().error(std::string("Invalid JSON received: ") + e.what());
        } catch (const MessageEncodingError& e) {
            logger().error(std::string("Invalid JSON received: ") + e.what());
        } catch (const boost::system::system_error& e) {
            logEnd(*connection, e);
            ended = true;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (ended) break;
        if (!failure.empty()) {
            logger().error("Error handling websocket message", failure);
            closeAtEnd = true;
            break;
        }
        // One message is handled at a time, with a second between the end of one and the read of
        // the next, also after an unreadable one. A client thus gets less than one command per
        // second through.
        co_await pause(std::chrono::seconds(1));
    }
    if (closeAtEnd) connection->closeQueued(1000, "");
    connection->finish();
    onClientDisconnect(connection);
}

void LudSocket::logEnd(const WsConnection& connection, const boost::system::system_error& e) {
    // Its drop was logged already.
    if (connection.droppedAsNonReader()) return;
    if (!isConnectionEnd(e.code())) {
        logger().error("Error handling websocket message", e.what());
    } else if (connection.closeCode() == 1001) {
        logger().info("WebSocket closed: Going Away (1001)");
    } else {
        logger().error("WebSocket closed: " + std::to_string(connection.closeCode()) + " - " + connection.closeReason());
    }
}

// True means that the client is admitted and a slot is reserved for it. A local address needs no
// first message unless alwaysToken is set; other clients are judged by the first message they
// send.
asio::awaitable<bool> LudSocket::handshake(const std::shared_ptr<WsConnection>& connection) {
    if (!options_.alwaysToken && isLocalClient(connection->ip)) {
        if (reserveSlot()) co_return true;
        co_await connection->closeNow(1000, serverFull);
        co_return false;
    }
    const WsMessage first = co_await connection->read();
    const HandshakeDecision decision = decide(first.data);
    if (decision.kind == HandshakeDecision::refuse) {
        co_await connection->closeNow(1000, noReason);
        co_return false;
    }
    if (decision.kind == HandshakeDecision::login) {
        // The slot is taken before the login runs, so a client that logs in correctly cannot then
        // find the server full.
        if (!reserveSlot()) {
            co_await connection->closeNow(1000, serverFull);
            co_return false;
        }
        const LoginOutcome outcome = logIn(dispatcher_, decision.command, connection->ip);
        if (outcome.kind == LoginOutcome::admitted) {
            try {
                co_await connection->writeNow(outcome.text);
                co_return true;
            } catch (const std::exception& e) {
                logger().error("Websocket handler error:", e.what());
            }
        }
        // Reached unless the token was delivered, so the slot goes back. When the login succeeded
        // but the token could not be written, there is nobody left to send a close to.
        connectedClients_.fetch_sub(1);
        if (outcome.kind == LoginOutcome::admitted) co_return false;
        if (outcome.kind == LoginOutcome::refused) co_await connection->writeNow(outcome.text);
        if (outcome.kind != LoginOutcome::failed) {
            co_await connection->closeNow(1000, noReason);
            co_return false;
        }
    }
    // A failed login arrives here too, having returned its slot, and its whole text is tried as a
    // token; that is why a slot is reserved afresh below.
    if (TokenManager::instance().validate_token(first.data)) {
        if (reserveSlot()) co_return true;
        co_await connection->closeNow(1000, serverFull);
        co_return false;
    }
    co_await connection->writeNow(tokenInvalidText);
    co_await connection->closeNow(1000, noReason);
    co_return false;
}

asio::awaitable<bool> LudSocket::pushUpdateCheck(const std::shared_ptr<WsConnection>& connection) {
    // Every admitted client learns the update situation first. The check
    // may wait for the update server: it runs beside the loop, on threads of
    // its own, so that it never holds up the commands of admitted clients.
    std::shared_ptr<const std::string> reply;
    try {
        const auto action = dispatcher_.Actions.find("checkUpdate");
        if (!action) co_return true;
        // The request lives in this coroutine's frame, which stays in place while the pool works
        // on it.
        Request request(Json{{"Request", action->name}}, connection->ip, true);
        co_await dispatchOn(*updatePool_, request, connection);
        reply = shared(request.get_response_to_send());
    } catch (const std::exception& e) {
        // A check that fails does not cost the client its connection; only a failed write below
        // gives false.
        logger().error("Websocket handler error:", e.what());
        co_return true;
    }
    try {
        co_await connection->write(reply, false, true);
        co_return true;
    } catch (const boost::system::system_error& e) {
        if (isConnectionEnd(e.code())) {
            logger().info("Client disconnected.");
        } else {
            logger().error(std::string("Websocket handler error: ") + e.what());
        }
    }
    co_return false;
}

asio::awaitable<void> LudSocket::dispatchOffLoop(Request& request, const std::shared_ptr<WsClient>& client) {
    // Commands may wait on an instrument: they run beside the loop, which
    // keeps serving the other clients and the channels meanwhile.
    co_await dispatchOn(*commandPool_, request, client);
}

asio::awaitable<void> LudSocket::dispatchOn(asio::thread_pool& pool, Request& request,
                                            const std::shared_ptr<WsClient>& client) {
    // `args` and `request` are passed to the pool by reference. This holds because the coroutine,
    // whose frame keeps `args` alive, stays suspended until the handler is posted after the
    // dispatch.
    ActionArgs args;
    args.websocket = client;
    const auto initiation = [&pool, &request, &args, this](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        asio::post(pool, [handler = std::move(handler), executor, &request, &args, this]() mutable {
            dispatcher_.interpret_Request(request, args);
            // Posting to the handler's own executor brings the coroutine back to where it was
            // suspended; calling the handler here would resume it on the pool thread. The
            // operation yields no value, as the reply is left in the request.
            asio::post(executor, std::move(handler));
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

asio::awaitable<void> LudSocket::handleMessage(const WsMessage& message,
                                               const std::shared_ptr<WsConnection>& connection) {
    if (isBlank(message.data)) co_return;
    // Declared outside the branch because the view given to readCommandJson points into it for a
    // binary message.
    std::string decoded;
    if (message.binary) decoded = utf8FromJsonBytes(message.data);
    Json parsed = readCommandJson(message.binary ? std::string_view(decoded) : std::string_view(message.data));
    logger().info("Received from client: " + mapNotation(maskedSecrets(parsed)));
    if (!parsed.is_object() || (!parsed.contains("Request") && !parsed.contains("Requests"))) {
        const auto reply = shared(R"({"error": "Wrong message format"})");
        co_await connection->write(reply, false, false);
        co_return;
    }
    // "Request" wins when a message has both keys; "Requests" alone makes the message a channel
    // definition.
    if (parsed.contains("Request")) {
        auto request = Request::create(std::move(parsed), connection->ip, true);
        const std::shared_ptr<WsClient> client = connection;
        co_await dispatchOffLoop(*request, client);
        if (request->isFile()) {
            co_await streamFile(request, connection);
        } else {
            const auto reply = shared(request->get_response_to_send());
            co_await connection->write(reply, false, false);
        }
        co_return;
    }
    Json name = Json("main");
    if (const auto channel = parsed.find("Channel"); channel != parsed.end()) {
        // Copied before the erase, which destroys the value. The stored definition then lacks
        // "Channel", as the name is passed beside it; a message without one defines "main".
        name = *channel;
        parsed.erase(channel);
    }
    // The text is carried out of the handler because co_await is not allowed inside a catch block.
    std::string refusal;
    try {
        if (!name.is_string()) throw ChannelConfigError("Wrong message format");
        parseChannelConfig(parsed, name.get<std::string>());
    } catch (const ChannelConfigError& e) {
        refusal = e.what();
    }
    if (!refusal.empty()) {
        // A failed set-up ends the connection, after the client is told why.
        const auto reply = shared(replyText(Json{{"error", refusal}}));
        co_await connection->write(reply, false, false);
        // Caught by the general handler in websocket_handler, which logs the text and closes the
        // connection.
        throw ChannelConfigError(refusal);
    }
    // The earlier subscriptions go first, so setting up a second channel moves the client there
    // instead of adding to what it receives. This comes after the definition was accepted.
    unsubsribeAll(connection);
    subscribe(name.get<std::string>(), connection);
    const auto reply = shared(replyText(
        Json{{"Channel", name}, {"Status", "ok"}, {"Response", {{"message", "Configuration applied successfully"}}}}));
    co_await connection->write(reply, false, false);
}

asio::awaitable<void> LudSocket::streamFile(const std::shared_ptr<Request>& request,
                                            const std::shared_ptr<WsConnection>& connection) {
    // However this ends before the last chunk, the producer stops.
    FileReplySending sending(*request);
    // A chunk that comes, or the ready mark, cuts the wait between two looks
    // short: the producer waits while the reply's window is full, so the
    // stream keeps up with it rather than with the 2 s.
    const auto executor = co_await asio::this_coro::executor;
    // The timer and the flag are shared with the callback because a job it posted may still run
    // after this coroutine has ended.
    const auto woken = std::make_shared<asio::steady_timer>(executor);
    const auto changed = std::make_shared<bool>(false);
    request->fileReply().onChange([executor, woken, changed] {
        // The callback can come from another thread, so it touches neither the flag nor the timer
        // itself but leaves both to a job on the connection's executor.
        asio::post(executor, [woken, changed] {
            *changed = true;
            woken->cancel();
        });
    });
    // Takes the callback off the reply on every way out, including an exception from a write.
    struct Unhook {
        FileReplyChannel& reply;
        ~Unhook() { reply.onChange(nullptr); }
    } unhook{request->fileReply()};
    std::size_t sent = 0;
    for (;;) {
        *changed = false;
        // Read before the chunks are counted. If it were read after they are sent, a chunk and the
        // ready mark could both arrive in between, and the loop would end with that chunk unsent.
        // The flag is cleared earlier still, so a change during this round is noticed.
        const bool ready = request->isReady();
        while (sent < request->fileChunkCount()) {
            logger().info("adding response bytes [ws]");
            // Waits while the client is behind: the queue stays bounded.
            const auto chunk = request->takeFileChunk(sent++);
            // An empty pointer is skipped but still counted in `sent`, so the stream moves on to
            // the next chunk.
            if (chunk) co_await connection->write(chunk, true, false);
        }
        if (ready) {
            logger().info("breaking loop download [ws]");
            sending.sent();
            co_return;
        }
        // Needed because cancelling a timer that nobody waits on has no effect: a change that came
        // while a chunk was being written would otherwise be noticed only after the full 2 s.
        if (*changed) continue;
        woken->expires_after(std::chrono::seconds(2));
        // A wake-up cancels the wait and so reports an error; it means the same here as the time
        // running out.
        boost::system::error_code ignored;
        co_await woken->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

void LudSocket::onClientDisconnect(const std::shared_ptr<WsConnection>& connection) {
    unsubsribeAll(connection);
    // Only a connection still in the set gives its slot back, so a second call for the same one
    // does not lower the count twice.
    if (clients.erase(connection) > 0) connectedClients_.fetch_sub(1);
}

void LudSocket::subscribe(const std::string& channel, const std::shared_ptr<WsClient>& client) {
    logger().info("subscribing for channel", channel);
    wsSender->subscribe(channel, client);
}

void LudSocket::unsubsribeAll(const std::shared_ptr<WsClient>& client) { wsSender->unsubscribeAll(client); }

void LudSocket::parseChannelConfig(const Json& channelConfig, const std::string& channel) {
    // Throws for a refused definition, so the sender learns of the channel only once it was
    // accepted and its tasks started.
    ChannelBroker::parseChannelConfig(channelConfig, channel);
    wsSender->ensureChannel(channel);
}

void LudSocket::storeChannel(const Json& channelConfig, const std::string& channel) {
    config().setWebsocket(channelConfig, channel);
}

bool LudSocket::deleteChannel(const std::string& channel) {
    // An unknown channel gives false before anything is touched. Otherwise the sender drops it,
    // its definition goes, its tasks are cancelled, and the configuration is saved last, when the
    // entry is no longer in it.
    if (!config().hasWebsocket(channel)) return false;
    wsSender->removeChannel(channel);
    config().removeWebsocket(channel);
    clear_channel_threads(channel);
    config().saveWebsocket();
    return true;
}

void LudSocket::sendToChannel(const Json& message, const std::string& channel) {
    wsSender->send(broadcastText(message), channel);
}

void LudSocket::sendAll(const Json& message) {
    // Built once and shared by the receivers. A message that is neither an object nor a text, such
    // as a list or a number, throws here, before anyone has been sent anything.
    const auto text = broadcastText(message);
    // Goes through the sender's subscribers rather than `clients`, so an admitted client without a
    // subscription is not addressed.
    for (const auto& client : wsSender->allSubscribers()) client->send(text);
}

void LudSocket::reload_ui() { sendAll(Json{{"Request", "reloadUI"}, {"Status", "ok"}}); }

// Parsed back into an object so that broadcastText writes it through replyText, as it does for
// reload_ui.
void LudSocket::send_token_invalid() { sendAll(parseJson(tokenInvalidText)); }

}  // namespace quorral
