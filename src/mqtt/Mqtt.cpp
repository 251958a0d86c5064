/*
 * Runs stored MQTT topics as broker channels on a loop of its own. Starting creates the loop, then
 * the publisher that uses it, then the channels; stopping takes them down with the loop object
 * last. Topic changes go through the shared settings, and the hooks shape each request and reply.
 */
#include "mqtt/Mqtt.h"

#include "dispatch/ClientCommand.h"
#include "dispatch/Request.h"
#include "common/mapNotation.h"
#include "config.h"
#include "logger.h"
#include "common/dateTime.h"

namespace quorral {

Mqtt::Mqtt(InterpretInterface& dispatcher, PublisherFactory makePublisher)
    : ChannelBroker(dispatcher, "mqtt-channel"), makePublisher_(std::move(makePublisher)) {
    if (!makePublisher_) {
        // Runs only when start() calls it, so the settings are read then and not at construction.
        makePublisher_ = [](AsyncLoop& loop) {
            return std::make_shared<MqttPublisher>(MqttPublisher::fromConfig(), loop);
        };
    }
}

// Stopping here, before the base destructor runs, keeps this class's overrides callable until the
// loop has stopped.
Mqtt::~Mqtt() { stop(); }

void Mqtt::start() {
    // A copy, so changes to the settings cannot disturb the iteration below.
    const Json stored = config().getMqtt();
    logger().info("mqttconfig", mapNotation(maskedSecrets(stored)));
    asyncloop = std::make_unique<AsyncLoop>("mqtt");
    setLoop(asyncloop.get());
    try {
        setSendingInterface(makePublisher_(*asyncloop));
    } catch (const std::exception& e) {
        logger().error("MQTT fail connection", e.what());
    }
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        try {
            restoreChannel(it.value(), it.key());
        } catch (const std::exception& e) {
            logger().error("Skipping the broken mqtt topic", it.key(), e.what());
        }
    }
    logger().info("mqtt server loop starting");
}

void Mqtt::stop() {
    if (stopped_ || !asyncloop) return;
    stopped_ = true;
    // Stopped before the channels and publisher go; the publisher holds a reference to the loop,
    // so the object itself is released last.
    asyncloop->stop();
    clearAll();
    setSendingInterface(nullptr);
    setLoop(nullptr);
    asyncloop.reset();
}

bool Mqtt::deleteChannel(const std::string& topic) {
    if (!config().hasMqtt(topic)) return false;
    config().removeMqtt(topic);
    clear_channel_threads(topic);
    config().saveMqtt();
    return true;
}

std::string Mqtt::timestampNow() {
    const std::string full = formatDateTime(nowLocal(), "%Y-%m-%dT%H:%M:%S.%f");
    // Drops the last three of six fraction digits without rounding: "05.999999" becomes "05.999".
    return full.substr(0, full.size() - 3);
}

void Mqtt::preInterpret(Request& request) { request.disableEcho(); }

void Mqtt::postInterpret(Request& request) { request.setResponseMember("timestamp", timestampNow()); }

void Mqtt::storeChannel(const Json& channelConfig, const std::string& channel) {
    config().setMqtt(channelConfig, channel);
}

void Mqtt::logStart(const Json& entry, const std::string& channel) {
    logger().info("starting mqtt periodic sender on", channel, "with", mapNotation(maskedSecrets(entry)));
    ChannelBroker::logStart(entry, channel);
}

}  // namespace quorral
