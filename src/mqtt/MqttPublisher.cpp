#include "mqtt/MqttPublisher.h"

#include "channels/asyncloop.h"
#include "config.h"
#include "constants.h"
#include "logger.h"
#include "mqtt/brokerTlsProbe.h"
#include "valueRules.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace quorral {

namespace {

std::string readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string randomClientId() {
    std::random_device random;
    std::ostringstream id;
    id << "quorral-" << std::hex << random() << random();
    return id.str();
}

// The broker's refusals of MQTT 3.1.1 (CONNACK codes 1 to 5).
std::string refusalText(int code) {
    switch (code) {
        case 1: return "Unsupported protocol version";
        case 2: return "Client identifier not valid";
        case 3: return "Server unavailable";
        case 4: return "Bad user name or password";
        case 5: return "Not authorized";
        default: return mqtt::exception::error_str(code);
    }
}

}  // namespace

struct MqttPublisher::Listener : mqtt::iaction_listener {
    explicit Listener(MqttPublisher& owner) : owner(owner) {}
    void on_success(const mqtt::token&) override {}
    void on_failure(const mqtt::token& token) override {
        owner.failed(token.get_return_code());
        owner.retryLater();
    }
    MqttPublisher& owner;
};

bool MqttPublisher::Settings::present(const std::filesystem::path& file) {
    std::error_code ec;
    return !file.empty() && std::filesystem::exists(file, ec);
}

MqttPublisher::Settings MqttPublisher::fromConfig() {
    const Json section = config().get("mqtt", Json::object());
    Settings settings;
    if (section.is_object()) {
        settings.host = section.value("host", Json("")).is_string() ? section.value("host", "") : "";
        if (section.contains("port")) settings.port = static_cast<int>(toInteger(section["port"]));
        const Json username = section.value("username", Json(""));
        settings.username = username.is_string() ? username.get<std::string>() : "";
        settings.ssl = truthy(section.value("ssl", Json(false)));
    }
    const auto& c = constants();
    settings.password = readWhole(c.mqttpasswordPath);
    settings.caFile = c.mqttmqttca_certPath;
    settings.certFile = c.mqttmqttcertfilePath;
    settings.keyFile = c.mqttmqttkeyfilePath;
    return settings;
}

MqttPublisher::MqttPublisher(Settings settings, AsyncLoop& loop)
    : settings_(std::move(settings)),
      loop_(loop),
      retryDelayMs_(settings_.retryDelay.count()),
      listener_(std::make_unique<Listener>(*this)) {
    if (settings_.host.empty()) throw std::invalid_argument("no MQTT host is set");
    const std::string uri =
        std::string(settings_.ssl ? "ssl://" : "tcp://") + settings_.host + ":" + std::to_string(settings_.port);
    client = std::make_unique<mqtt::async_client>(uri, randomClientId(), nullptr);
    client->set_connected_handler([this](const std::string&) {
        connected_ = true;
        retryDelayMs_ = settings_.retryDelay.count();
        resultKnown(0);
        logger().info("Connected successfully \u2705");
        if (const long long dropped = dropped_.exchange(0); dropped > 0) {
            logger().warning("MQTT broker reached again:", dropped, "messages were dropped while it was away");
        }
    });
    client->set_connection_lost_handler([this](const std::string& cause) {
        connected_ = false;
        logger().warning("MQTT connection lost", cause);
    });
    connect();
    loop_.after(settings_.connectWait, [this] {
        if (!resultKnown_) logger().error("MQTT connection timeout \u2014 broker did not respond");
    });
}

void MqttPublisher::resultKnown(int code) {
    // The first connection result completes the publisher's start.
    if (resultKnown_.exchange(true)) return;
    logger().info("mqtt publisher created on " + settings_.host + ":" + std::to_string(settings_.port) +
                  " with result " + std::to_string(code));
}

void MqttPublisher::failed(int code) {
    resultKnown(code);
    const std::string line = "Connection failed with result code " + std::to_string(code) + ": " + refusalText(code);
    // A refusal of the broker's comes after a good handshake: only a
    // failure to connect may have a TLS cause, which the client does not tell.
    if (!settings_.ssl || code > 0) {
        logger().error(line);
        return;
    }
    loop_.submit([line, settings = settings_] {
        const std::string cause = brokerTlsFailure(settings, tlsProbeTimeout);
        logger().error(cause.empty() ? line : line + ": " + cause);
    });
}

MqttPublisher::~MqttPublisher() {
    close();
    // The client goes before the listener its callbacks use.
    client.reset();
}

void MqttPublisher::connect() {
    mqtt::connect_options options;
    options.set_clean_session(true);
    options.set_automatic_reconnect(1, 30);
    // Longer than the wait for a first answer, so that a broker that never
    // answers is logged as such before the attempt gives up.
    options.set_connect_timeout(std::chrono::duration_cast<std::chrono::seconds>(settings_.connectWait) * 2);
    options.set_user_name(settings_.username);
    options.set_password(settings_.password);
    if (settings_.ssl) {
        mqtt::ssl_options tls;
        tls.set_ssl_version(MQTT_SSL_VERSION_TLS_1_2);
        tls.set_enable_server_cert_auth(true);
        tls.set_verify(true);
        if (Settings::present(settings_.caFile)) tls.set_trust_store(settings_.caFile.string());
        if (Settings::present(settings_.certFile)) tls.set_key_store(settings_.certFile.string());
        if (Settings::present(settings_.keyFile)) tls.set_private_key(settings_.keyFile.string());
        // No error handler: the client calls it through a copy of these
        // options that is gone by then.
        options.set_ssl(std::move(tls));
    }
    try {
        client->connect(options, nullptr, *listener_);
    } catch (const std::exception& e) {
        logger().error("MQTT fail connection", e.what());
        retryLater();
    }
}

void MqttPublisher::retryLater() {
    if (closed_) return;
    // The pause doubles after each failed try, up to the longest.
    const auto delay = retryDelayMs_.load();
    retryDelayMs_ = std::min<long long>(delay * 2, settings_.longestRetryDelay.count());
    loop_.after(std::chrono::milliseconds(delay), [this] {
        if (!closed_ && !connected_) connect();
    });
}

void MqttPublisher::send(std::shared_ptr<const std::string> text, const std::string& channel) {
    publish(*text, channel);
}

void MqttPublisher::publish(const std::string& msg, const std::string& topic) {
    if (!connected_ || !client->is_connected()) {
        ++dropped_;
        return;
    }
    try {
        client->publish(topic, msg.data(), msg.size(), 0, false);
    } catch (const std::exception& e) {
        logger().error("MQTT publish failed", e.what());
    }
}

void MqttPublisher::close() {
    if (closed_.exchange(true)) return;
    try {
        if (client->is_connected()) client->disconnect()->wait_for(std::chrono::seconds(1));
    } catch (const std::exception&) {
        // Ending anyway.
    }
}

}  // namespace quorral
