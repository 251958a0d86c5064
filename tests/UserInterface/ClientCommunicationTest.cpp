/*
 * Drives a running ClientCommunication server over loopback sockets and checks its replies, in
 * many cases to the byte. ApiServer starts the server with its own dispatcher, and tests register
 * ScriptedAction handlers there for answers they need to control. http() sends requests through
 * libcurl, while RawClient writes bytes by hand for broken requests, slow readers and clients that
 * leave early. The captured log is the second witness where a reply alone does not show the cause.
 * Limits on time, size, budget and threads are passed as Options before the server starts.
 */
#include "UserInterface/ClientCommunication.h"

#include "CallbackManager.h"
#include "dispatch/InterpretInterface.h"
#include "manager/actionTable.h"
#include "dispatch/Request.h"
#include "dispatch/TokenManager.h"
#include "UserInterface/forwardProof.h"
#include "dispatch/passwordHelper.h"
#include "constants.h"
#include "testSupport.h"
#include "dispatch/uiTestSupport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

using namespace quorral;
using quorral::test::CapturedLog;
using quorral::test::EchoSetting;
using quorral::test::ScriptedAction;
using quorral::test::TempDir;

namespace {

// collectHeader and collectBody fill this while the transfer runs, and http() adds the numeric
// status at the end. The status stays 0 when no response arrived.
struct HttpReply {
    long status = 0;
    std::string statusLine;
    std::vector<std::string> headers;  // after the status line, in order
    std::string body;
};

// Tests initialise this by position, so the order of the members matters. A missing body differs
// from an empty one: with none, no body options are set at all. An empty caFile or sourceAddress
// leaves libcurl's default in place.
struct HttpCall {
    std::string method = "POST";
    std::optional<std::string> body;
    std::vector<std::string> headers;
    std::string caFile;
    std::string sourceAddress;
};

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the
// number of bytes received would abort the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// libcurl calls this once per header line, line end included. The first line that is not empty
// becomes the status line and the later ones are kept in order, which programHeaders() relies on.
size_t collectHeader(char* data, size_t size, size_t count, void* out) {
    auto* reply = static_cast<HttpReply*>(out);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The blank line that closes the headers is not stored, but it must still be reported as
    // consumed or the transfer would fail.
    if (line.empty()) return size * count;
    if (reply->statusLine.empty()) {
        reply->statusLine = line;
    } else {
        reply->headers.push_back(line);
    }
    return size * count;
}

HttpReply http(const std::string& url, const HttpCall& call) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Replaces only the method word, so OPTIONS, PUT and DELETE go through the same path as POST.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (call.body) {
        // The explicit size lets a body contain any bytes, as libcurl would otherwise stop at the
        // first zero byte. It does not copy the data given by POSTFIELDS, so call.body must stay
        // alive until the transfer is over.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->c_str());
    }
    curl_slist* headers = nullptr;
    // Each append returns the head of the list. libcurl only borrows the list, so it is freed
    // after the transfer and not before.
    for (const auto& header : call.headers) headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    // A server that never answers fails the test after 60 seconds instead of blocking it for good.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // Keeps a proxy named in the environment from taking the loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (!call.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, call.caFile.c_str());
    if (!call.sourceAddress.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, call.sourceAddress.c_str());
    const CURLcode result = curl_easy_perform(curl);
    // A non-fatal check, because a fatal one returns without a value, which this function cannot
    // do, and would skip the cleanup below.
    EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result) << " " << url;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// A plain connection to the server, for what an HTTP client library will not send.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Each receive gives up after 60 seconds, so the reading loops below end even if the
        // server neither sends nor closes.
        timeval limit{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
    }
    ~RawClient() { ::close(fd_); }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise the signal
    // would end the whole test program. A partial send counts as a failure too.
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // Everything up to the server's close.
    std::string receiveAll() {
        std::string out;
        char buffer[4096];
        while (true) {
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is the server's orderly close and a negative result an error or the time limit.
            // Both end the loop, so the caller gets whatever had arrived by then.
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Everything up to and including `end`, or up to the server's close.
    std::string receiveUntil(const std::string& end) {
        // Reads one byte at a time so that nothing after the end text is taken from the socket. A
        // later receiveAll() then continues exactly there.
        std::string out;
        char byte;
        while (!out.ends_with(end) && ::recv(fd_, &byte, 1, 0) == 1) out += byte;
        return out;
    }
    // Whether anything (bytes or the close) arrives within `time`.
    bool hearsWithin(std::chrono::milliseconds time) {
        // Polling consumes nothing, so the bytes it reports can still be read afterwards.
        pollfd wanted{fd_, POLLIN, 0};
        return ::poll(&wanted, 1, static_cast<int>(time.count())) == 1;
    }
    // Whether the server has closed the connection, without waiting.
    bool closedByServer() {
        char byte;
        // Only a result of 0 means closed. With nothing to read the call returns -1 at once, and a
        // waiting byte would be consumed and give false.
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    int fd_;
};

// Members are destroyed in reverse order, so the server goes before the dispatcher it refers to,
// and both go before the log and the temporary folder. Keep that order when adding members.
struct ApiServer {
    explicit ApiServer(ClientCommunication::Options options = {}) {
        options.address = "127.0.0.1";
        // The default folder is swapped for one that does not exist, so the server starts without
        // TLS whatever the working directory holds. A folder chosen by a test is left as it is.
        if (options.certificateFolder == "certificates") options.certificateFolder = certificates.path() / "none";
        // Replies with the client address the server worked out for the request, which makes the
        // X-Real-IP rules visible to a test.
        dispatcher.Actions.append(std::make_shared<ScriptedAction>(
            "tests.whoAmI", EtokenRequireLevel::NeverRequire, [](Request& request, const ActionArgs&) {
                request.setResponseMember("Response", request.clientIp.value_or("none"));
            }));
        // Port 0 lets the system pick a free one, so tests can run side by side. The port to
        // connect to is known only from the return value.
        port = server.start(0, options);
    }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port) + "/any/path";
    }
    HttpReply post(const std::string& body, std::vector<std::string> headers = {}) const {
        return http(url(), HttpCall{"POST", body, std::move(headers)});
    }

    static constexpr const char* defaultPassword = "Default580";

    TempDir certificates;
    CapturedLog log;
    EchoSetting echo{true};
    EventManager events;
    // The password file lies in the temporary folder, so each server starts with the default
    // password and leaves no password behind.
    InterpretInterface dispatcher{events, actionTable(nullptr, [this] {
                                      return std::make_shared<PasswordHelper>(certificates / "password", defaultPassword);
                                  })};
    ClientCommunication server{0, dispatcher};
    std::uint16_t port = 0;
};

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The server's own headers come first; returns the program's headers.
std::vector<std::string> programHeaders(const HttpReply& reply) {
    EXPECT_EQ(reply.statusLine.substr(0, 9), "HTTP/1.0 ");
    EXPECT_GE(reply.headers.size(), 2u);
    // The size check above does not stop the function, and begin() + 2 on a shorter list would be
    // undefined, so it returns early.
    if (reply.headers.size() < 2) return {};
    EXPECT_EQ(reply.headers[0], "Server: Quorral");
    EXPECT_TRUE(startsWith(reply.headers[1], "Date: ")) << reply.headers[1];
    return {reply.headers.begin() + 2, reply.headers.end()};
}

const std::vector<std::string> jsonHeaders = {"Content-type: application/json", "Access-Control-Allow-Origin: *"};

}  // namespace

TEST(ClientCommunication, OptionsAnswersCorsAndOtherMethodsAreNotImplemented) {
    ApiServer api;
    const auto options = http(api.url(), HttpCall{"OPTIONS"});
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(programHeaders(options),
              (std::vector<std::string>{"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: POST, OPTIONS",
                                        "Access-Control-Allow-Headers: Content-Type"}));
    EXPECT_EQ(options.body, "");

    for (const char* method : {"GET", "PUT", "DELETE"}) {
        const auto reply = http(api.url(), HttpCall{method});
        EXPECT_EQ(reply.status, 501) << method;
        EXPECT_EQ(reply.statusLine, "HTTP/1.0 501 Not Implemented");
    }
    // Refusing a method is a regular answer and must not be logged as a handler error.
    EXPECT_FALSE(api.log.contains("Error handling request"));
}

TEST(ClientCommunication, CommandsAreAnsweredWithTheEnvelope) {
    ApiServer api;
    const struct {
        std::string body;
        std::string reply;
    } cases[] = {
        {R"({"Request":"noSuchCommand"})",
         R"({"Request": "noSuchCommand", "Status": "error", "StatusMessage": "Unknown command", "Echo": {"Request": "noSuchCommand"}})"},
        {"{\"Request\":\"caf\xc3\xa9\"}",
         R"({"Request": "caf\u00e9", "Status": "error", "StatusMessage": "Unknown command", "Echo": {"Request": "caf\u00e9"}})"},
        {"payload=%7B%22Request%22%3A%22noSuchCommand%22%7D",
         R"({"Request": "noSuchCommand", "Status": "error", "StatusMessage": "Unknown command", "Echo": {"Request": "noSuchCommand"}})"},
        {R"({"Request":5})",
         R"({"Request": 5, "Status": "error", "StatusMessage": "Unknown command", "Echo": {"Request": 5}})"},
        {R"({"Request":"logout"})",
         R"({"Request": "logout", "Status": "error", "StatusMessage": "Invalid or missing token", "Echo": {"Request": "logout"}})"},
        {R"({"Request":"getVersion"})",
         R"({"Request": "getVersion", "Status": "ok", "Response": {"version": ")" + constants().quorralVersion +
             R"("}, "Echo": {"Request": "getVersion"}})"},
    };
    for (const auto& c : cases) {
        const auto reply = api.post(c.body);
        // A command that fails still gets HTTP status 200; the error is told by "Status" in the
        // body.
        EXPECT_EQ(reply.status, 200) << c.body;
        EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK");
        EXPECT_EQ(programHeaders(reply), jsonHeaders) << c.body;
        EXPECT_EQ(reply.body, c.reply);
    }
    EXPECT_TRUE(api.log.contains("INFO - adding header ['Content-type', 'application/json']"));
}

TEST(ClientCommunication, HandlerFailuresAnswer500WithNothingElse) {
    ApiServer api;
    // These bodies yield no usable command: nothing at all, a list, an empty payload, a lower-case
    // key, broken JSON behind the form encoding, and bytes that are not UTF-8. An unknown command
    // name, by contrast, gets a normal reply.
    for (const std::string body : {"", "[1]", "payload=", R"({"request":"x"})", "payload=%7Bbroken", "\xff\xfe"}) {
        const auto reply = api.post(body);
        EXPECT_EQ(reply.status, 500) << body;
        EXPECT_TRUE(programHeaders(reply).empty()) << body;
        EXPECT_EQ(reply.body, "") << body;
    }
    EXPECT_TRUE(api.log.contains("ERROR - Error handling request: No payload received"));

    // No Content-Length, and one beyond the limit: refused before any body is read.
    const struct {
        std::string request;
        std::string statusLine;
    } raw[] = {
        {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 500 Internal Server Error\r\n"},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.0 500 Internal Server Error\r\n"},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n", "HTTP/1.0 500 Internal Server Error\r\n"},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", "HTTP/1.0 500 Internal Server Error\r\n"},
        {"NONSENSE\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
    };
    // The announced 67108865 bytes are one more than 64 MiB, which is 64 * 1024 * 1024 = 67108864.
    // A line that is no HTTP request gets 400, while a missing or negative length gets 500.
    for (const auto& c : raw) {
        RawClient client(api.port);
        client.send(c.request);
        const std::string answer = client.receiveAll();
        EXPECT_TRUE(startsWith(answer, c.statusLine)) << c.request << "\n" << answer;
        if (c.statusLine.find("500") != std::string::npos) {
            // Ending with the date and a blank line proves that neither a further header nor a
            // body follows.
            EXPECT_TRUE(answer.ends_with("GMT\r\n\r\n")) << answer;
        }
    }
}

TEST(ClientCommunication, BodiesUpToTheLimitAreRead) {
    ClientCommunication::Options options;
    options.maxBodyBytes = 1000;
    ApiServer api(options);
    std::string body = R"({"Request":"noSuchCommand","pad":")";
    // The opening text has 34 characters and the closing quote and brace 2, so 964 fillers make
    // exactly 1000.
    body += std::string(1000 - body.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), 1000u);
    EXPECT_EQ(api.post(body).status, 200);
    // The added space leaves the JSON valid and the body at 1001 bytes, so only the length can
    // cause the failure.
    EXPECT_EQ(api.post(body + " ").status, 500);
}

// A reply larger than the socket takes at once, written in many pieces: the
// rest is written as the client reads, and every byte arrives in order; a
// client that leaves in the middle costs the server nothing but the
// connection.
TEST(ClientCommunication, LargeRepliesReachSlowReadersWhole) {
    ApiServer api;
    Json large = Json::array();
    // Gives the texts "0" to "999999". As each one differs, a lost, doubled or swapped piece of
    // the reply shows in the comparison.
    for (int i = 0; large.size() < 1000000; ++i) large.push_back(std::to_string(i));
    api.dispatcher.Actions.append(std::make_shared<ScriptedAction>(
        "tests.large", EtokenRequireLevel::NeverRequire, [&](Request& request, const ActionArgs&) {
            RenderedJson list(Request::logReplyLimit);
            // Writes the list item by item into its text form, then moves it into the request so
            // that the large text is not copied.
            list.beginArray();
            for (const auto& text : large) list.text(text.get_ref<const std::string&>());
            list.endArray();
            request.setRenderedResponseMember("Response", std::move(list));
        }));
    // The body {"Request":"tests.large"} is 25 bytes long, so a renamed command needs a new
    // Content-Length.
    const std::string request = "POST / HTTP/1.1\r\nContent-Length: 25\r\n\r\n{\"Request\":\"tests.large\"}";
    {
        RawClient slow(api.port);
        slow.send(request);
        // While the client reads nothing, the socket fills up and the server has to keep the rest
        // for later.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string answer = slow.receiveAll();
        const auto bodyStart = answer.find("\r\n\r\n");
        ASSERT_NE(bodyStart, std::string::npos);
        // The search finds the blank line after the headers, and 4 skips its two line ends to
        // reach the body.
        const Json reply = Json::parse(answer.substr(bodyStart + 4));
        EXPECT_EQ(reply["Response"], large);
    }
    {
        RawClient leaving(api.port);
        leaving.send(request);
        // "HTTP/1.0 200 OK" has 15 characters. The client is destroyed right after them, closing
        // the connection with most of the reply unread.
        EXPECT_EQ(leaving.receiveUntil("HTTP/1.0 200 OK").size(), 15u);
    }
    EXPECT_EQ(api.post(R"({"Request":"noSuchCommand"})").status, 200);
}

// A server whose answers of 16 MiB (more than a socket takes at once) may
// wait for slow readers within a reply budget of 1 MiB.
struct LargeAnswers {
    // The options are built in a lambda because the server starts inside the ApiServer constructor
    // and later changes would not reach it. writeTime limits how long an answer may wait, and
    // waiters how many may stand in line.
    explicit LargeAnswers(std::chrono::milliseconds writeTime, std::size_t waiters)
        : api([&] {
              ClientCommunication::Options options;
              options.requestTimeout = writeTime;
              options.replyBudgetBytes = 1024 * 1024;
              options.maxReplyWaiters = waiters;
              return options;
          }()) {
        api.dispatcher.Actions.append(std::make_shared<ScriptedAction>(
            "tests.large", EtokenRequireLevel::NeverRequire,
            [this](Request& request, const ActionArgs&) { request.setResponseMember("Response", large); }));
    }
    // Asks; the head arrives once the answer is made, and from then on its
    // client holds a share of the budget or waits for one.
    void ask(RawClient& client) {
        client.send("POST / HTTP/1.1\r\nContent-Length: 25\r\n\r\n{\"Request\":\"tests.large\"}");
        EXPECT_EQ(client.receiveUntil("HTTP/1.0 200 OK"), "HTTP/1.0 200 OK");
    }
    // Takes what is left after ask() has read the status line. The long value must be there
    // unbroken and the closing brace must be last, so an answer cut anywhere fails.
    bool whole(const std::string& rest) const {
        return rest.find("\"Response\": \"" + large + "\"") != std::string::npos && rest.ends_with("}");
    }
    // Compares the end of the line, so "no room for the answer" does not count lines that go on
    // with "within the write time". The tests tell the two reasons apart this way.
    long logged(const std::string& why) const {
        const auto lines = api.log.lines();
        return std::count_if(lines.begin(), lines.end(), [&why](const std::string& line) {
            return line.ends_with("Error handling request: " + why);
        });
    }

    // Declared before api so that it exists before the handler can run and is destroyed only after
    // the server.
    const std::string large = std::string(16 * 1024 * 1024, 'x');
    ApiServer api;
};

// Answers waiting for slow readers hold at most the reply budget: the next
// waits in line and goes out whole once the first client is gone; one more
// than may wait is dropped at once.
TEST(ClientCommunication, AnswersBeyondTheReplyBudgetWaitInLineOrAreDropped) {
    LargeAnswers server(std::chrono::seconds(30), 1);
    // Held by pointer so that the test can close this connection in the middle.
    auto holder = std::make_unique<RawClient>(server.api.port);
    RawClient next(server.api.port);
    RawClient refused(server.api.port);
    // The order decides the roles: the first answer takes the budget, the second the only waiting
    // place, and the third finds neither. ask() returns only when the head has arrived, which
    // keeps the three in step.
    server.ask(*holder);
    server.ask(next);
    server.ask(refused);
    // The third client had its status line, so being dropped shows only in a body that is not
    // whole.
    EXPECT_FALSE(server.whole(refused.receiveAll()));
    EXPECT_EQ(server.logged("no room for the answer"), 1);
    // Closing the first connection gives its share back, which lets the waiting answer go out.
    holder.reset();
    EXPECT_TRUE(server.whole(next.receiveAll()));
    EXPECT_EQ(server.api.post(R"({"Request":"noSuchCommand"})").status, 200);
}

// An answer that finds no room within the write time is dropped: here the
// second in line, while the first holds the budget the holder's end gave it.
TEST(ClientCommunication, AnAnswerWithNoRoomWithinTheWriteTimeIsDropped) {
    // Two waiting places are enough for both later answers, so neither is dropped because the line
    // is full and the 4 seconds alone decide.
    LargeAnswers server(std::chrono::seconds(4), 2);
    RawClient holder(server.api.port);
    RawClient first(server.api.port);
    RawClient second(server.api.port);
    server.ask(holder);
    server.ask(first);
    server.ask(second);
    // None of the clients has read its body so far. This call returns once the server closes the
    // second connection, so the log line is there to be counted.
    EXPECT_FALSE(server.whole(second.receiveAll()));
    EXPECT_EQ(server.logged("no room for the answer within the write time"), 1);
    EXPECT_EQ(server.logged("no room for the answer"), 0);
}

TEST(ClientCommunication, LoginLogoutRoundTrip) {
    ApiServer api;
    const Json login = {{"Request", "login"}, {"Params", {{"password", ApiServer::defaultPassword}}}};
    const Json reply = Json::parse(api.post(login.dump()).body);
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    const std::string token = reply["Response"]["token"];
    // The token is 64 lower-case hex digits.
    EXPECT_TRUE(std::regex_match(token, std::regex("^[0-9a-f]{64}$")));
    EXPECT_EQ(reply["Response"]["message"], "Login successful");
    // The echo repeats the request but masks the password, and the log must not contain the token
    // either.
    EXPECT_EQ(reply["Echo"]["Params"]["password"], "*****");
    EXPECT_FALSE(api.log.contains(token));

    const Json wrong = {{"Request", "login"}, {"Params", {{"password", "nope"}}}};
    EXPECT_EQ(Json::parse(api.post(wrong.dump()).body)["StatusMessage"], "Wrong password");

    const Json logout = {{"Request", "logout"}, {"token", token}};
    EXPECT_EQ(Json::parse(api.post(logout.dump()).body)["Status"], "ok");
    EXPECT_FALSE(TokenManager::instance().validate_token(token));
    // The first logout ended the token, so sending the same request again is refused.
    EXPECT_EQ(Json::parse(api.post(logout.dump()).body)["StatusMessage"], "Invalid or missing token");
}

TEST(ClientCommunication, XRealIpCountsOnlyFromTheWebUisForwardOnLoopback) {
    ApiServer api;
    const std::string body = R"({"Request":"tests.whoAmI"})";
    auto clientOf = [&](std::vector<std::string> headers, const std::string& source) {
        HttpCall call{"POST", body, std::move(headers)};
        call.sourceAddress = source;
        return Json::parse(http(api.url(), call).body)["Response"];
    };
    const std::string proof = std::string(forwardProofHeader) + ": " + forwardProof();
    EXPECT_EQ(clientOf({"X-Real-IP: 192.168.1.20", proof}, ""), "192.168.1.20");
    EXPECT_EQ(clientOf({"X-Real-IP: 192.168.1.20"}, ""), "127.0.0.1");
    EXPECT_EQ(clientOf({"X-Real-IP: 192.168.1.20", std::string(forwardProofHeader) + ": guess"}, ""), "127.0.0.1");
    EXPECT_EQ(clientOf({}, ""), "127.0.0.1");
    EXPECT_EQ(clientOf({"X-Real-IP: 192.168.1.20", proof}, "127.0.0.2"), "127.0.0.2");
    EXPECT_FALSE(api.log.contains(forwardProof()));
}

// Four bodies of 8 MiB announced for one client (here one the web UI's
// forward names) would fill the body budget with their weight: the client
// holds a quarter of it, and other clients' bodies are read at once.
TEST(ClientCommunication, OneClientHoldsAtMostItsPartOfTheBodyBudget) {
    ClientCommunication::Options options;
    options.requestTimeout = std::chrono::seconds(10);
    ApiServer api(options);
    const std::string forwarded = "X-Real-IP: 192.168.1.20\r\n" + std::string(forwardProofHeader) + ": " +
                                  forwardProof() + "\r\n";
    std::vector<std::unique_ptr<RawClient>> holders;
    // Each connection announces 8388608 bytes, which is 8 MiB, but sends one, so the server has to
    // keep waiting for all four bodies.
    for (int i = 0; i < 4; ++i) {
        holders.push_back(std::make_unique<RawClient>(api.port));
        holders.back()->send("POST / HTTP/1.1\r\nContent-Length: 8388608\r\n" + forwarded + "\r\n{");
    }
    // Gives the server time to take in the four announcements before the next requests arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string body = R"({"Request":"tests.whoAmI"})";
    RawClient sameClient(api.port);
    // This body is complete, yet it comes from the client whose part is used up, so it has to
    // wait.
    sameClient.send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + forwarded +
                    "\r\n" + body);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Json::parse(api.post(body).body)["Response"], "127.0.0.1");
    // The limit of 2 seconds lies well below the 10 second timeout, so the quick answer cannot
    // come from the holders having been dropped.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    // Silence proves that the request is held back: neither an answer nor a close arrived.
    EXPECT_FALSE(sameClient.hearsWithin(std::chrono::milliseconds(300)));
}

TEST(ClientCommunication, FileRepliesStreamEveryChunkAndAlwaysEnd) {
    ApiServer api;
    api.dispatcher.Actions.append(std::make_shared<ScriptedAction>(
        "tests.stream", EtokenRequireLevel::NeverRequire,
        [&workers = api.dispatcher.fileWorkers](Request& request, const ActionArgs&) {
            // Bytes added before the reply is declared a file must still come first in the
            // download.
            request.appendFileBytes("zero,");
            // The quotes and line ends in the name must vanish. Otherwise the quotes would end the
            // filename early and the line break would start a header of its own.
            request.setResponseFile("report \"1\".txt\r\nX-Injected: yes");
            // The producer runs on after the handler has returned, so it gets shared ownership of
            // the request.
            startFileProducer(workers, request.shared_from_this(), [](Request& file) {
                file.appendFileBytes("one,");
                // The pause leaves the stream empty for a moment, and the server must wait for
                // more instead of ending the reply.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                file.appendFileBytes(std::string(100000, 'b'));
                file.appendFileBytes("last");
            });
        }));
    api.dispatcher.Actions.append(std::make_shared<ScriptedAction>(
        "tests.failingStream", EtokenRequireLevel::NeverRequire,
        [&workers = api.dispatcher.fileWorkers](Request& request, const ActionArgs&) {
            request.setResponseFile("broken.bin");
            startFileProducer(workers, request.shared_from_this(), [](Request& file) {
                file.appendFileBytes("partial");
                // The head and some bytes may already be out, so the failure cannot become an
                // error status. The client gets status 200 and the bytes made so far, and then the
                // end.
                throw std::runtime_error("instrument gone");
            });
        }));
    api.dispatcher.Actions.append(std::make_shared<ScriptedAction>(
        "tests.emptyStream", EtokenRequireLevel::NeverRequire, [](Request& request, const ActionArgs&) {
            request.setResponseFile();
            // Ends the file without a single byte, which must close the reply rather than leave
            // the client waiting.
            request.setReady();
        }));

    const auto streamed = api.post(R"({"Request":"tests.stream"})");
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(programHeaders(streamed),
              (std::vector<std::string>{"Content-Type: text/plain",
                                        "Content-Disposition: attachment; filename=\"report 1.txtX-Injected: yes\"",
                                        "Cache-Control: no-cache", "Connection: close",
                                        "Access-Control-Allow-Origin: *"}));
    EXPECT_EQ(streamed.body, "zero,one," + std::string(100000, 'b') + "last");
    EXPECT_TRUE(api.log.contains("INFO - breaking loop download"));

    const auto failed = api.post(R"({"Request":"tests.failingStream"})");
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body, "partial");

    const auto empty = api.post(R"({"Request":"tests.emptyStream"})");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    // The length is not known when the head is sent, so the close of the connection marks the end.
    for (const auto& header : empty.headers) EXPECT_FALSE(startsWith(header, "Content-Length")) << header;
}

// A file reply holds its window of the reply budget while it streams, and
// no more of the file is made than the window ahead of its client: one more
// such reply than the budget holds finds no room and is dropped.
TEST(ClientCommunication, FileRepliesWaitForTheirClientsWithinTheirShareOfTheReplyBudget) {
    ClientCommunication::Options options;
    // The budget holds exactly one window and nobody may wait, so a second file reply is dropped
    // at once.
    options.replyBudgetBytes = FileReplyChannel::defaultWindow;
    options.maxReplyWaiters = 0;
    ApiServer api(options);
    const std::string piece(64 * 1024, 'p');
    constexpr int pieces = 128;  // 8 MiB
    std::mutex mutex;
    std::vector<std::shared_ptr<Request>> replies;
    // Counted on the producer's thread and read by the test, hence atomic. The list of requests is
    // guarded by the mutex for the same reason.
    std::atomic<int> made{0};
    api.dispatcher.Actions.append(std::make_shared<ScriptedAction>(
        "tests.bigFile", EtokenRequireLevel::NeverRequire,
        [&, &workers = api.dispatcher.fileWorkers](Request& request, const ActionArgs&) {
            request.setResponseFile("big.bin");
            {
                std::lock_guard lock(mutex);
                replies.push_back(request.shared_from_this());
            }
            startFileProducer(workers, request.shared_from_this(), [&](Request& file) {
                // Checking for an abandoned file lets the producer stop early once its client is
                // gone.
                for (int i = 0; i < pieces && !file.fileAbandoned(); ++i) {
                    file.appendFileBytes(piece);
                    ++made;
                }
            });
        }));
    const std::string command = R"({"Request":"tests.bigFile"})";
    const std::string ask = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(command.size()) + "\r\n\r\n" + command;
    RawClient slow(api.port);
    slow.send(ask);
    EXPECT_EQ(slow.receiveUntil("HTTP/1.0 200 OK"), "HTTP/1.0 200 OK");
    // The producer stops once the socket and the window are full.
    int before = -1;
    // Looks every 200 milliseconds until the count has stood still for one round, for at most 100
    // rounds or 20 seconds. The start value of -1 makes sure that at least one round runs.
    for (int tries = 0; tries < 100 && made != before; ++tries) {
        before = made;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(made, before) << "the producer never waited";
    // Fewer pieces than the whole file shows that the producer is held up by the client and did
    // not simply finish.
    EXPECT_LT(made, pieces);
    EXPECT_LE(replies.front()->fileReply().heldBytes(), FileReplyChannel::defaultWindow);

    RawClient refused(api.port);
    refused.send(ask);
    // Unlike the answers that wait in line, this one is refused before its head goes out, so the
    // client gets no bytes at all.
    EXPECT_EQ(refused.receiveAll(), "");
    EXPECT_TRUE(api.log.contains("Error handling request: no room for the answer"));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(replies.size(), 2u);
    }
    // Its producer is stopped.
    for (int tries = 0; tries < 50 && !replies.back()->fileAbandoned(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Dropping the reply must reach its producer as well. The loop above allows about 5 seconds
    // for that.
    EXPECT_TRUE(replies.back()->fileAbandoned());

    // Reading again frees room in the window, and the producer makes the rest. The status line was
    // taken earlier, so the body starts after the first blank line here.
    const std::string answer = slow.receiveAll();
    const auto body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // All 128 pieces of 65536 bytes must have arrived, 8388608 bytes in all.
    EXPECT_EQ(answer.size() - body - 4, piece.size() * pieces);
}

TEST(ClientCommunication, WaitingClientsHoldNoServingThreadAndAreDropped) {
    ClientCommunication::Options options;
    options.requestTimeout = std::chrono::milliseconds(500);
    options.maxConnections = 1;
    ApiServer api(options);
    RawClient idle(api.port);
    // Announces 10 bytes and sends 1, so the request stays incomplete until the 500 milliseconds
    // are over.
    idle.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n{");
    // With one serving thread, this request is served while the idle
    // client still waits to be dropped.
    const auto reply = api.post(R"({"Request":"noSuchCommand"})");
    EXPECT_EQ(reply.status, 200);
    // The idle connection is still open, so the other request was served beside it and not after
    // its end.
    EXPECT_FALSE(idle.closedByServer());
    // The idle client is dropped without any answer.
    EXPECT_EQ(idle.receiveAll(), "");
}

TEST(ClientCommunication, ServesOverTlsWhenCertificateAndKeyExist) {
    TempDir dir;
    const auto folder = dir / "certificates";
    std::filesystem::create_directories(folder);
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() +
                                "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    ClientCommunication::Options options;
    options.certificateFolder = folder;
    ApiServer api(options);
    EXPECT_TRUE(api.log.contains("INFO - Starting TCP server with SSL"));
    HttpCall call{"POST", R"({"Request":"noSuchCommand"})"};
    // As the certificate is signed by itself, naming it as the authority is what lets libcurl
    // accept it.
    call.caFile = (folder / "cert.pem").string();
    const auto reply = http(api.url("https"), call);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(programHeaders(reply), jsonHeaders);
    EXPECT_EQ(reply.body,
              R"({"Request": "noSuchCommand", "Status": "error", "StatusMessage": "Unknown command", "Echo": {"Request": "noSuchCommand"}})");

    const Json login = {{"Request", "login"}, {"Params", {{"password", ApiServer::defaultPassword}}}};
    call.body = login.dump();
    const Json loggedIn = Json::parse(http(api.url("https"), call).body);
    EXPECT_EQ(loggedIn["Response"]["message"], "Login successful");
    const std::string token = loggedIn["Response"]["token"];
    call.body = Json{{"Request", "logout"}, {"token", token}}.dump();
    EXPECT_EQ(Json::parse(http(api.url("https"), call).body)["Status"], "ok");

    // A plain-text client gets no answer, and the server goes on.
    RawClient plain(api.port);
    plain.send("POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}");
    // The bytes are no TLS greeting, so nothing that looks like an HTTP reply may come back. The
    // server may still send a TLS alert, hence the search instead of a comparison with an empty
    // text.
    EXPECT_EQ(plain.receiveAll().find("HTTP/"), std::string::npos);
    call.body = R"({"Request":"getVersion"})";
    EXPECT_EQ(http(api.url("https"), call).status, 200);
}

TEST(ClientCommunication, OnlyBothFilesTurnTlsOn) {
    TempDir dir;
    // Only the certificate is there, so its content does not matter yet: the server starts without
    // TLS and does not fail on it.
    dir.write("certificates/cert.pem", "not used");
    ClientCommunication::Options options;
    options.certificateFolder = dir / "certificates";
    ApiServer api(options);
    EXPECT_TRUE(api.log.contains("INFO - Starting TCP server without SSL"));
    EXPECT_EQ(api.post(R"({"Request":"getVersion"})").status, 200);

    // Unloadable files are a start failure, not a silent fallback.
    dir.write("certificates/key.pem", "not a key");
    // A second server is built by hand because ApiServer starts its own inside the constructor,
    // and here the start itself is what must throw.
    EventManager events;
    InterpretInterface dispatcher(events, actionTable());
    ClientCommunication broken(0, dispatcher);
    // The options still name the same folder, which now holds both files, so TLS is attempted and
    // fails on their content.
    EXPECT_ANY_THROW(broken.start(0, options));
}

TEST(ClientCommunication, StopEndsConnectionsThatWaitForAFile) {
    ApiServer api;
    std::promise<void> release;
    // A shared future can be copied, so the handler and each producer it starts hold their own and
    // can wait on it.
    std::shared_future<void> released = release.get_future().share();
    api.dispatcher.Actions.append(std::make_shared<ScriptedAction>(
        "tests.endless", EtokenRequireLevel::NeverRequire,
        [released, &workers = api.dispatcher.fileWorkers](Request& request, const ActionArgs&) {
            request.setResponseFile("endless");
            startFileProducer(workers, request.shared_from_this(), [released](Request& file) {
                file.appendFileBytes("first");
                // Keeps the producer busy until the test lets go, which stands for a file that
                // never ends by itself.
                released.wait();
            });
        }));
    RawClient client(api.port);
    const std::string body = R"({"Request":"tests.endless"})";
    client.send("POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string answer = client.receiveUntil("first");
    EXPECT_TRUE(startsWith(answer, "HTTP/1.0 200 OK\r\n")) << answer;
    // The first bytes must arrive while the producer is still running, so the server may not hold
    // them back until the file is complete.
    EXPECT_TRUE(answer.ends_with("\r\n\r\nfirst")) << answer;
    // The producer is still at work; stopping must not wait for it.
    api.server.stop();
    // The connection is closed with no further bytes although the file was never finished.
    EXPECT_EQ(client.receiveAll(), "");
    // Must come before api goes out of scope, or the producer would stay blocked in its wait while
    // the objects it uses are taken down.
    release.set_value();
}
