#include "mqtt/MqttPublisher.h"

#include "channels/asyncloop.h"
#include "common/boundedFile.h"
#include "config.h"
#include "constants.h"
#include "common/jsonText.h"
#include "logger.h"
#include "mqtt/brokerTlsProbe.h"
#include "common/truthy.h"
#include "common/wholeNumber.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace quorral {

namespace {

// The password file whole; one that cannot be read, is no regular file or
// is longer than a CONNECT carries gives the empty password.
std::string passwordText(const std::filesystem::path& file) {
    return std::move(readBoundedFile(file, fileBounds::mqttPassword).text);
}

std::optional<std::string> tlsFileText(const std::filesystem::path& file, const char* what) {
    if (file.empty()) return std::nullopt;
    BoundedFile read = readBoundedFile(file, fileBounds::certificates);
    if (read.outcome == BoundedFile::Outcome::missing) return std::nullopt;
    if (!read) {
        throw std::runtime_error(std::string("the MQTT ") + what + " file " + file.string() +
                                 " cannot be used: " + read.reason(fileBounds::certificates));
    }
    return std::move(read.text);
}

std::string randomClientId() {
    std::random_device random;
    std::ostringstream id;
    id << "quorral-" << std::hex << random() << random();
    return id.str();
}

// The client's name of one of its return codes.
std::string clientErrorText(int code) {
    const char* text = MQTTAsync_strerror(code);
    return text ? text : "";
}

// The broker's refusals of MQTT 3.1.1 (CONNACK codes 1 to 5).
std::string refusalText(int code) {
    switch (code) {
        case 1: return "Unsupported protocol version";
        case 2: return "Client identifier not valid";
        case 3: return "Server unavailable";
        case 4: return "Bad user name or password";
        case 5: return "Not authorized";
        default: return clientErrorText(code);
    }
}

}  // namespace

// Called on the client's threads, with the publisher as context.
struct MqttPublisher::Callbacks {
    static MqttPublisher& owner(void* context) { return *static_cast<MqttPublisher*>(context); }

    static void connected(void* context, char*) {
        MqttPublisher& self = owner(context);
        // A new connection starts with an empty queue.
        self.queuedBytes_ = 0;
        self.connected_ = true;
        self.retryDelayMs_ = self.settings_.retryDelay.count();
        self.resultKnown(0);
        logger().info("Connected successfully \u2705");
        if (const long long dropped = self.dropped_.exchange(0); dropped > 0) {
            logger().warning("MQTT broker reached again:", dropped, "messages were dropped while it was away");
        }
    }
    static void connectionLost(void* context, char* cause) {
        owner(context).connected_ = false;
        logger().warning("MQTT connection lost", cause ? cause : "");
    }
    // Nothing is subscribed; the client wants the callback all the same.
    static int messageArrived(void*, char* topic, int, MQTTAsync_message* message) {
        MQTTAsync_freeMessage(&message);
        MQTTAsync_free(topic);
        return 1;
    }
    static void connectFailed(void* context, MQTTAsync_failureData* response) {
        MqttPublisher& self = owner(context);
        self.failed(response ? response->code : MQTTASYNC_FAILURE);
        self.retryLater();
    }
    static void written(void* context, MQTTAsync_successData* response) {
        if (response) owner(context).queuedBytes_ -= response->alt.pub.message.payloadlen;
    }
    // The queue of a lost connection is dropped; the count starts again
    // with the next connection.
    static void notWritten(void*, MQTTAsync_failureData*) {}
    static void disconnected(void* context, MQTTAsync_successData*) { owner(context).disconnectedPromise_.set_value(); }
    static void notDisconnected(void* context, MQTTAsync_failureData*) {
        owner(context).disconnectedPromise_.set_value();
    }
};

void MqttPublisher::Settings::readTlsFiles() {
    caText = tlsFileText(caFile, "CA certificate");
    certText = tlsFileText(certFile, "client certificate");
    keyText = tlsFileText(keyFile, "client key");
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
    settings.password = passwordText(c.mqttpasswordPath);
    settings.caFile = c.mqttmqttca_certPath;
    settings.certFile = c.mqttmqttcertfilePath;
    settings.keyFile = c.mqttmqttkeyfilePath;
    return settings;
}

MqttPublisher::MqttPublisher(Settings settings, AsyncLoop& loop)
    : settings_(std::move(settings)), loop_(loop), retryDelayMs_(settings_.retryDelay.count()) {
    logger().info("creating mqtt publisher");
    if (settings_.host.empty()) throw std::invalid_argument("no MQTT host is set");
    if (settings_.ssl) {
        settings_.readTlsFiles();
        if (settings_.caText) caCopy_.emplace("mqttca_cert", *settings_.caText);
        if (settings_.certText) certCopy_.emplace("mqttcertfile", *settings_.certText);
        if (settings_.keyText) keyCopy_.emplace("mqttkeyfile", *settings_.keyText);
    }
    const std::string uri =
        std::string(settings_.ssl ? "ssl://" : "tcp://") + settings_.host + ":" + std::to_string(settings_.port);
    // The client's own record of every call it makes (a ring of trace
    // entries, kept for its debugging) costs a lock and a clock reading per
    // call: only its errors are recorded.
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    // Its bound of messages (100 unless told) is ours.
    create.maxBufferedMessages = settings_.queueMessages;
    MQTTAsync handle = nullptr;
    if (const int rc = MQTTAsync_createWithOptions(&handle, uri.c_str(), randomClientId().c_str(),
                                                   MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
        rc != MQTTASYNC_SUCCESS) {
        throw std::invalid_argument("MQTT client for " + uri + ": " + clientErrorText(rc));
    }
    client_ = handle;
    MQTTAsync_setCallbacks(handle, this, &Callbacks::connectionLost, &Callbacks::messageArrived, nullptr);
    MQTTAsync_setConnected(handle, this, &Callbacks::connected);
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
    MQTTAsync handle = client_;
    MQTTAsync_destroy(&handle);
}

void MqttPublisher::connect() {
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.cleansession = 1;
    options.automaticReconnect = 1;
    options.minRetryInterval = 1;
    options.maxRetryInterval = 30;
    // Longer than the wait for a first answer, so that a broker that never
    // answers is logged as such before the attempt gives up.
    options.connectTimeout = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(settings_.connectWait).count() * 2);
    // Both are given always, also when empty: a password without a user
    // name is a protocol error to every broker, while an empty user name
    // with its flag is the anonymous login. The password is taken whole,
    // line breaks included.
    options.username = settings_.username.c_str();
    options.binarypwd.len = static_cast<int>(settings_.password.size());
    options.binarypwd.data = settings_.password.data();
    MQTTAsync_SSLOptions tls = MQTTAsync_SSLOptions_initializer;
    if (settings_.ssl) {
        // The lowest version: the client takes TLS 1.3 as well, and has no
        // setting that would refuse it.
        tls.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
        tls.enableServerCertAuth = 1;
        tls.verify = 1;
        const auto given = [](const std::optional<MemoryFile>& copy) { return copy ? copy->path().c_str() : nullptr; };
        tls.trustStore = given(caCopy_);
        tls.keyStore = given(certCopy_);
        tls.privateKey = given(keyCopy_);
        options.ssl = &tls;
    }
    options.onFailure = &Callbacks::connectFailed;
    options.context = this;
    if (const int rc = MQTTAsync_connect(client_, &options); rc != MQTTASYNC_SUCCESS) {
        logger().error("MQTT fail connection", clientErrorText(rc));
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

void MqttPublisher::checkTopic(const std::string& topic) {
    // What MQTT forbids in the topic of a published message; a broker
    // would drop the connection, and every topic's messages with it.
    if (topic.empty()) throw std::invalid_argument("The MQTT topic name is empty");
    if (topic.find_first_of("+#") != std::string::npos) {
        throw std::invalid_argument("The MQTT topic name " + topic + " holds a wildcard (+ or #)");
    }
    if (topic.find('\0') != std::string::npos || !isValidUtf8(topic)) {
        throw std::invalid_argument("The MQTT topic name is not valid UTF-8 text");
    }
    if (topic.size() > 65535) throw std::invalid_argument("The MQTT topic name is longer than 65535 bytes");
}

void MqttPublisher::publish(const std::string& msg, const std::string& topic) {
    checkTopic(topic);
    // The client's own answer takes the lock its sending thread holds while
    // it writes: the flag of the callbacks is asked instead, and a send the
    // client refuses as disconnected counts the same.
    if (!connected_) {
        ++dropped_;
        return;
    }
    const auto size = static_cast<long long>(msg.size());
    // A message larger than the bound goes alone.
    if (const long long queued = queuedBytes_.load();
        queued > 0 && queued + size > static_cast<long long>(settings_.queueBytes)) {
        ++overflowDropped_;
        return;
    }
    MQTTAsync_responseOptions done = MQTTAsync_responseOptions_initializer;
    done.onSuccess = &Callbacks::written;
    done.onFailure = &Callbacks::notWritten;
    done.context = this;
    queuedBytes_ += size;
    const int rc = MQTTAsync_send(client_, topic.c_str(), static_cast<int>(size), msg.data(), 0, 0, &done);
    if (rc != MQTTASYNC_SUCCESS) queuedBytes_ -= size;
    if (rc == MQTTASYNC_SUCCESS) {
        // At the bound messages fit and drop by turns: one line a second at most.
        if (overflowDropped_ > 0) {
            if (const auto now = std::chrono::steady_clock::now(); now - overflowLogged_ >= overflowLogPeriod) {
                logger().warning("MQTT broker too slow:", overflowDropped_, "messages were dropped");
                overflowDropped_ = 0;
                overflowLogged_ = now;
            }
        }
    } else if (rc == MQTTASYNC_DISCONNECTED) {
        ++dropped_;
    } else if (rc == MQTTASYNC_MAX_BUFFERED_MESSAGES) {
        ++overflowDropped_;
    } else {
        logger().error("MQTT publish failed", "MQTT error [" + std::to_string(rc) + "]: " + clientErrorText(rc));
    }
}

void MqttPublisher::close() {
    if (closed_.exchange(true)) return;
    if (!MQTTAsync_isConnected(client_)) return;
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = 1000;
    options.onSuccess = &Callbacks::disconnected;
    options.onFailure = &Callbacks::notDisconnected;
    options.context = this;
    auto done = disconnectedPromise_.get_future();
    // Ending anyway when it does not answer.
    if (MQTTAsync_disconnect(client_, &options) == MQTTASYNC_SUCCESS) done.wait_for(std::chrono::seconds(1));
}

}  // namespace quorral
