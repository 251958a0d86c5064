#pragma once
// The MQTT topics: a channel broker whose channels are topics, published
// through an MqttPublisher. A topic's payload is its command's reply without
// "Echo" and with "timestamp" last. The topics' commands run beside the
// loop ("mqtt-channel"), so a slow one holds up no other topic. The broker
// keeps running without a publisher (its ticks are then skipped), so a
// broker that is down or refuses never holds up start-up, the API or the
// channels.
#include "channels/ChannelBroker.h"
#include "mqtt/MqttPublisher.h"

#include <functional>
#include <memory>

namespace quorral {

class Mqtt : public ChannelBroker {
public:
    using PublisherFactory = std::function<std::shared_ptr<sendToChannelInterface>(AsyncLoop&)>;

    // Without a factory, the publisher is made from the settings.
    explicit Mqtt(InterpretInterface& dispatcher, PublisherFactory makePublisher = {});
    ~Mqtt() override;

    // Starts the loop, the publisher (a failure is logged and leaves none)
    // and every stored topic; a stored topic that cannot be started is
    // skipped with an error log.
    void start();
    void stop();

    // Removes the stored topic and its tasks; false when none is stored.
    bool deleteChannel(const std::string& topic);

    // "YYYY-MM-DDTHH:MM:SS.mmm", local time, milliseconds cut.
    static std::string timestampNow();

protected:
    void preInterpret(Request& request) override;
    void postInterpret(Request& request) override;
    void storeChannel(const Json& channelConfig, const std::string& channel) override;
    void logStart(const Json& entry, const std::string& channel) override;

private:
    PublisherFactory makePublisher_;
    bool stopped_ = false;
    // Declared last: stopped and destroyed first.
    std::unique_ptr<AsyncLoop> asyncloop;
};

}  // namespace quorral
