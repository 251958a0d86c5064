#include "channels/Ludsockets.h"

#include "CallbackManager.h"
#include "UserInterface/InterpretInterface.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace quorral;

namespace {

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

TEST(LudSocket, BroadcastsReachEverySubscribedClientOnceAndNobodyElse) {
    EventManager events;
    InterpretInterface dispatcher(events);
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
    server.sendAll(Json("plain text"));
    server.sendToChannel(Json{{"Request", "downloadFileStatus"}}, "UI");
    server.sendToChannel(Json{{"x", 1}}, "main");
    EXPECT_THROW(server.sendAll(Json(5)), std::invalid_argument);

    const std::vector<std::string> broadcasts = {R"({"Request": "reloadUI", "Status": "ok"})", "plain text"};
    auto expected = broadcasts;
    expected.push_back(R"({"Request": "downloadFileStatus"})");
    EXPECT_EQ(oneChannel->received, expected);
    expected.push_back(R"({"x": 1})");
    EXPECT_EQ(twoChannels->received, expected);
    EXPECT_TRUE(unsubscribed->received.empty());
    EXPECT_TRUE(left->received.empty());
}

TEST(LudSocket, LoggedMessagesHaveSecretsMaskedAtAnyDepth) {
    const Json message = Json::parse(
        R"({"Request": "x", "token": "t", "Params": {"password": "p", "list": [{"newPassword2": "n"}], "keep": "k", "keyFile": "a2V5"}})");
    EXPECT_EQ(maskedSecrets(message), Json::parse(R"({"Request": "x", "token": "*****",
        "Params": {"password": "*****", "list": [{"newPassword2": "*****"}], "keep": "k", "keyFile": "*****"}})"));
}
