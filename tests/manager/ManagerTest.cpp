/*
 * Starts and stops real Managers in the test process and checks what they report, which ports
 * accept connections and what is logged. AppSettings writes a test's settings first; then _init
 * runs with a Recorder, which keeps messages and waits in one list; accepts and post look at the
 * result from outside, over loopback. The live settings, the token store and the process-wide
 * Manager are shared state, so the tests undo their edits and the starting ones use different port
 * numbers. Settings and recorder are declared before a local Manager and so outlive it.
 */
#include "manager/Manager.h"

#include "NotifierInterface.h"
#include "UserInterface/ClientCommunication.h"
#include "dispatch/Request.h"
#include "dispatch/TokenManager.h"
#include "UserInterface/webui/WebUi.h"
#include "addressBroadcaster/DiscoveryRecord.h"
#include "config.h"
#include "constants.h"
#include "helpers.h"
#include "common/jsonText.h"
#include "loadBuildParams.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

namespace quorral {
namespace {

using namespace std::chrono_literals;

// Everything start-up reports, in order: messages and the settle wait.
struct Recorder : NotifierInterface {
    // Messages and recorded waits both pass through here, so this one lock covers every write to
    // the list.
    void addMessage(const std::string& m) override {
        std::lock_guard lock(mutex);
        events.push_back(m);
    }
    // The returned callable notes the length in milliseconds and returns at once, so a start-up
    // that uses it does not sleep. It captures this, so the Recorder must live as long as the
    // callable may be called.
    Manager::Pause pause() {
        return [this](std::chrono::milliseconds d) { addMessage("pause " + std::to_string(d.count())); };
    }
    std::mutex mutex;
    // The tests read this without the lock, which holds only after _init has returned or the
    // threads that start a Manager were joined.
    std::vector<std::string> events;
};

// Sets live "app" settings for one test and puts the earlier values back.
class AppSettings {
public:
    // Copies each earlier value before overwriting it. A key that "app" lacks is remembered as
    // null, which later tells the destructor to remove it.
    explicit AppSettings(const Json& values) {
        config().editConfigData([&](Json& document) {
            for (const auto& [key, value] : values.items()) {
                previous_[key] = document["app"].contains(key) ? document["app"][key] : Json();
                // Replaces the whole value without merging: {"mqtt": {"enabled": false}} leaves no
                // other mqtt key in place until the destructor puts the old object back.
                document["app"][key] = value;
            }
        });
    }
    ~AppSettings() {
        config().editConfigData([&](Json& document) {
            for (const auto& [key, value] : previous_.items()) {
                // Null stands for a key that was absent, so it is erased and does not stay behind
                // as a null setting.
                if (value.is_null()) {
                    document["app"].erase(key);
                } else {
                    document["app"][key] = value;
                }
            }
        });
    }
    // A copy would write the old values back a second time when it is destroyed, perhaps over
    // settings made since.
    AppSettings(const AppSettings&) = delete;
    AppSettings& operator=(const AppSettings&) = delete;

private:
    Json previous_ = Json::object();
};

// A TCP listener that holds a port on every address.
class HeldPort {
public:
    explicit HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Zero-initialising leaves sin_addr at INADDR_ANY, which makes the bind below cover every
        // IPv4 interface. A failed bind or listen marks the test as failed but lets it go on.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
    }
    ~HeldPort() { ::close(fd_); }

private:
    int fd_;
};

// Whether something accepts TCP connections on 127.0.0.1 at the port.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Posts a JSON command to the API on 127.0.0.1 and returns the reply body.
std::string post(int port, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "POST / HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        // MSG_NOSIGNAL makes a send to a closed connection return an error; without it SIGPIPE
        // could end the whole test program.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const auto bodyStart = reply.find("\r\n\r\n");
    return bodyStart == std::string::npos ? std::string() : reply.substr(bodyStart + 4);
}

// Needs ports 8400 and 8401 to be free, because the expected messages name them literally. The UI
// port is not fixed here but taken from the reported address.
TEST(Manager, StartsInOrderServesTheApiAndStopsItsServer) {
    test::CapturedLog log;
    AppSettings settings({{"tcpPort", 8400},
                          {"activeUI", true},
                          {"wsEnabled", true},
                          {"wsPort", 8401},
                          {"mqtt", {{"enabled", false}}}});
    Recorder recorder;
    Manager manager({recorder.pause()});
    // Keeps what start-up prints out of the test output. The text is dropped here; the test with
    // the taken port examines it.
    testing::internal::CaptureStdout();
    manager._init(&recorder);
    testing::internal::GetCapturedStdout();

    // An ASSERT, because the address is dereferenced below and an empty one has to end the test
    // here.
    ASSERT_TRUE(manager.uiAddress);
    EXPECT_TRUE(manager.uiAddress->starts_with("http://localhost")) << *manager.uiAddress;
    // Comparing the whole list checks the order too: the wait of 1500 ms follows the address and
    // port messages and precedes the update status, and the ready message is last.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"Quorral is starting...",
                                                         "Quorral version: " + constants().quorralVersion,
                                                         "Quorral's UI is available at address: " + *manager.uiAddress,
                                                         "TCP port: 8400", "WebSocket Port: 8401", "pause 1500",
                                                         // the update status (no installed version here)
                                                         "Unable to check for updates", "Quorral is ready!"}));
    EXPECT_TRUE(manager.initialized());
    EXPECT_TRUE(webui().initialized());
    EXPECT_EQ(manager.tcp_port, 8400);
    EXPECT_EQ(manager.wsPort, 8401);
    EXPECT_TRUE(accepts(8401));
    EXPECT_TRUE(log.contains("INFO - websocket enabled: True"));

    const Json reply = parseJson(post(manager.tcp_port, R"({"Request":"getVersion"})"));
    EXPECT_EQ(reply["Response"]["version"], constants().quorralVersion);

    // interpret_Request hands back the very request, with its reply.
    Request request(Json{{"Request", "getVersion"}});
    EXPECT_EQ(&manager.interpret_Request(request), &request);
    EXPECT_EQ(request.get_response()["Response"]["version"], constants().quorralVersion);

    // An address that names no port means 80, the HTTP default.
    const auto uiPort = uiPortOf(manager.uiAddress).value_or(80);
    EXPECT_TRUE(accepts(uiPort));

    manager.stop();
    EXPECT_FALSE(accepts(8400));
    EXPECT_FALSE(accepts(8401));
    EXPECT_FALSE(accepts(uiPort));
    // Stopping again has to be harmless: an exception from this second call would fail the test.
    manager.stop();
}

TEST(Manager, AnExitAskedForDuringStartUpEndsItsWaitAtOnce) {
    test::CapturedLog log;
    AppSettings settings({{"tcpPort", 8405}, {"activeUI", false}, {"wsEnabled", false}, {"mqtt", {{"enabled", false}}}});
    Recorder recorder;
    std::stop_source exit;
    // No pause is set, so the default settle wait runs and the stop token is what can cut it
    // short.
    Manager::Options options;
    options.exit = exit.get_token();
    Manager manager(options);
    std::chrono::steady_clock::time_point asked;
    std::thread asker([&] {
        // Once the API answers, the exit is asked for during the settle wait.
        while (!accepts(8405)) std::this_thread::sleep_for(5ms);
        // Taken before the request, so the measured time includes the whole reaction. The main
        // thread reads it only after the join, so a plain variable is enough.
        asked = std::chrono::steady_clock::now();
        exit.request_stop();
    });
    testing::internal::CaptureStdout();
    manager._init(&recorder);
    testing::internal::GetCapturedStdout();
    const auto ended = std::chrono::steady_clock::now();
    asker.join();
    EXPECT_LT(ended - asked, Manager::settleTime);
    // With UI and websocket off there are no address or port messages. The update status and the
    // ready message are absent because start-up ended during the wait.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"Quorral is starting...",
                                                         "Quorral version: " + constants().quorralVersion}));
    EXPECT_FALSE(manager.initialized());
    EXPECT_TRUE(log.contains("INFO - Start-up ends early: the exit was asked for"));
    // The API server was already accepting connections when start-up ended early, so it still has
    // to be stopped.
    manager.stop();
}

TEST(Manager, ATakenPortIsReplacedByTheNextFreeOneThatThenAnswers) {
    test::CapturedLog log;
    AppSettings settings({{"tcpPort", 8410}, {"wsEnabled", false}});
    // Occupies 8410 before _init runs and until the test ends, so the API server has to move on to
    // 8411. tcp_port then holds the port in use, not the configured one.
    HeldPort held(8410);
    Recorder recorder;
    Manager manager({recorder.pause()});
    testing::internal::CaptureStdout();
    manager._init(&recorder);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(manager.tcp_port, 8411);
    EXPECT_NE(out.find("Warning. 8410 is unavailable using 8411 instead.\n"), std::string::npos) << out;
    // Posting to 8411 shows that the new port is really served and not just stored in tcp_port.
    EXPECT_EQ(parseJson(post(8411, R"({"Request":"getVersion"})"))["Status"], "ok");
    EXPECT_TRUE(log.contains("INFO - websocket enabled: False"));
}

TEST(Manager, AFailedStartUpReachesTheCallerAndStopEndsWhatHadStarted) {
    test::CapturedLog log;
    // A setting of the wrong kind fails the step that reads it, after the
    // API server has started.
    AppSettings settings({{"tcpPort", 8420}, {"wsEnabled", "yes"}, {"activeUI", false}});
    Recorder recorder;
    Manager manager({recorder.pause()});
    EXPECT_ANY_THROW(manager._init(&recorder));
    EXPECT_FALSE(manager.initialized());
    EXPECT_EQ(recorder.events.back(), "Quorral version: " + constants().quorralVersion);
    // The exception leaves the API server running; ending it is up to the caller, through stop.
    EXPECT_TRUE(accepts(8420));
    manager.stop();
    EXPECT_FALSE(accepts(8420));
}

TEST(Manager, LogDownloadNeedsATokenExceptFromLocalClientsWhenTokensAreOptional) {
    Manager manager;
    const std::string token = TokenManager::instance().generate_token();
    const bool localWithoutToken = !buildParams().alwaysToken;
    const struct {
        const char* ip;
        std::string token;
        bool admitted;
    } cases[] = {
        {"10.0.0.7", token, true},
        {"192.168.5.20", token, true},
        {"10.0.0.7", "", false},
        {"10.0.0.7", "not-a-token", false},
        {"192.168.5.20", "", false},
        {"127.0.0.1", "", localWithoutToken},
        {"192.168.5.1", "", localWithoutToken},
    };
    for (const auto& c : cases) {
        const auto [admitted, reason] = manager.validate_log_download(c.ip, c.token);
        EXPECT_EQ(admitted, c.admitted) << c.ip << " " << c.token;
        EXPECT_EQ(reason, c.admitted ? "" : "Invalid or missing token") << c.ip << " " << c.token;
    }
    // The token store outlives this test, so the generated token is taken out again.
    TokenManager::instance().remove_token(token);
}

TEST(Manager, TheProcessWideManagerStartsOnceForConcurrentCallers) {
    test::CapturedLog log;
    AppSettings settings(Json{{"tcpPort", 8430}, {"wsEnabled", false}, {"activeUI", false}});
    Recorder first;
    Recorder second;
    Manager* seen[2] = {};
    // No store and no devices manager in this test.
    const Manager::Options options{first.pause(), {}, {}};
    std::thread a([&] { seen[0] = &Manager::instance(&first, options); });
    std::thread b([&] { seen[1] = &Manager::instance(&second, options); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(Manager::current(), seen[0]);
    // One of the two ran the start-up; the other got the same manager.
    // Starting, version, the update status and ready, from one of them.
    EXPECT_EQ(first.events.size() + second.events.size(), 5u);
    EXPECT_EQ(&Manager::instance(), seen[0]);
    Manager::current()->stop();
}

}  // namespace
}  // namespace quorral
