#include "mqtt/MqttPublisher.h"

#include "channels/asyncloop.h"
#include "testSupport.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace quorral;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A broker that accepts the connection and then reads nothing until told,
// so that what the publisher hands over piles up.
class StalledBroker {
public:
    StalledBroker() : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {}
    int port() const { return acceptor_.local_endpoint().port(); }
    // Takes the connection and answers CONNECT with an accepting CONNACK.
    void accept() {
        acceptor_.accept(socket_);
        char header[2];
        asio::read(socket_, asio::buffer(header));
        std::vector<char> rest(static_cast<unsigned char>(header[1]));
        asio::read(socket_, asio::buffer(rest));
        const char connack[] = {0x20, 0x02, 0x00, 0x00};
        asio::write(socket_, asio::buffer(connack));
    }
    // Reads until nothing came for a while (the client resumes a stalled
    // write on its own schedule, within a second or so); the bytes read.
    std::size_t drain() {
        socket_.non_blocking(true);
        std::size_t total = 0;
        std::vector<char> buffer(1 << 20);
        for (auto quiet = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - quiet < 3s;) {
            boost::system::error_code ec;
            const std::size_t got = socket_.read_some(asio::buffer(buffer), ec);
            if (got > 0) {
                total += got;
                quiet = std::chrono::steady_clock::now();
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return total;
    }

private:
    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::socket socket_{context_};
};

// A publisher with the given bound of bytes, connected to a stalled broker.
struct StalledConnection {
    explicit StalledConnection(std::size_t queueBytes) : publisher(settings(broker.port(), queueBytes), loop) {
        broker.accept();
        for (int i = 0; i < 500 && !publisher.connected(); ++i) std::this_thread::sleep_for(10ms);
    }
    ~StalledConnection() { publisher.close(); }
    static MqttPublisher::Settings settings(int port, std::size_t queueBytes) {
        MqttPublisher::Settings settings;
        settings.host = "127.0.0.1";
        settings.port = port;
        settings.queueBytes = queueBytes;
        return settings;
    }

    test::CapturedLog log;
    StalledBroker broker;
    AsyncLoop loop;
    MqttPublisher publisher;
};

}  // namespace

TEST(MqttPublisher, TopicsMqttForbidsInAPublishedMessageAreRefused) {
    for (const std::string& topic : std::vector<std::string>{"", "a/+", "#", "a/#/b", std::string("a\0b", 3), "\xff",
                                                             std::string(65536, 'a')}) {
        EXPECT_THROW(MqttPublisher::checkTopic(topic), std::invalid_argument) << topic.substr(0, 8);
    }
    for (const std::string& topic : std::vector<std::string>{"main", "gw/test", "/", "caf\xc3\xa9", std::string(65535, 'a')}) {
        EXPECT_NO_THROW(MqttPublisher::checkTopic(topic)) << topic.substr(0, 8);
    }
}

TEST(MqttPublisher, EveryMessageWithinTheQueueBoundIsDelivered) {
    StalledConnection c(32 << 20);
    ASSERT_TRUE(c.publisher.connected());

    const std::string topic = "t/all";
    const std::string payload(12000, 'x');
    const std::size_t packet = 3 + 2 + topic.size() + payload.size();
    // 24 MB: within the bound of bytes, far more than the socket buffers
    // take, so that the client holds a queue of many whole messages.
    const int published = 2000;
    for (int i = 0; i < published; ++i) c.publisher.publish(payload, topic);
    EXPECT_EQ(c.broker.drain(), published * packet);
    for (const auto& line : c.log.lines()) {
        EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
        EXPECT_EQ(line.find("publish failed"), std::string::npos) << line;
    }
}

TEST(MqttPublisher, BeyondTheQueueBoundMessagesAreDroppedAndCounted) {
    StalledConnection c(1 << 20);
    ASSERT_TRUE(c.publisher.connected());

    const std::string topic = "t/q";
    const std::string payload(12000, 'x');
    // Each message on the wire: fixed header (1 + 2 length bytes), topic length, topic, payload.
    const std::size_t packet = 3 + 2 + topic.size() + payload.size();
    const int published = 3000;  // 36 MB: far more than the socket buffers and the bound hold
    for (int i = 0; i < published; ++i) c.publisher.publish(payload, topic);
    const std::size_t delivered = c.broker.drain() / packet;
    c.publisher.publish(payload, topic);  // fits again: the drops are logged
    // Room may come and go while publishing (the socket buffers grow): the
    // drops are counted in lines of at most one a second, the last one after
    // the drain.
    std::size_t dropped = 0;
    const std::regex counted(R"(MQTT broker too slow: (\d+) messages were dropped)");
    for (const auto& line : c.log.lines()) {
        std::smatch match;
        if (std::regex_search(line, match, counted)) dropped += std::stoul(match[1]);
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(delivered + dropped, static_cast<std::size_t>(published));
}
