#pragma once
// Publishes channel replies to an MQTT broker (Paho): QoS 0, not retained,
// the topic being the channel's name. Connects in the background and never
// blocks its caller; the client reconnects by itself after a lost
// connection, and a first connection that fails is tried again, so
// publishing resumes once the broker is back. Messages published while the
// broker is away are dropped (and counted in one log line when it is
// reached again), and so are messages beyond a bound of bytes handed to the
// client and not yet written, or beyond a bound of such messages (counted
// in a log line once a message fits again, one a second at most). No
// persistence. The first connection result is logged once it is known, a
// failure with its cause.
#include "channels/sendInterface.h"
#include "common/memoryFile.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace quorral {

class AsyncLoop;

class MqttPublisher : public sendToChannelInterface {
public:
    struct Settings {
        std::string host;
        int port = 1883;
        std::string username;
        // Never logged.
        std::string password;
        // TLS 1.2 or newer (the client takes 1.3 too; older versions are
        // refused) with the host-name check; the CA (else the system's trust
        // store), client certificate and key are taken when their files exist.
        bool ssl = false;
        std::filesystem::path caFile;
        std::filesystem::path certFile;
        std::filesystem::path keyFile;
        // Their texts, read by the publisher when it is made (with "ssl"):
        // none for a file that does not exist.
        std::optional<std::string> caText;
        std::optional<std::string> certText;
        std::optional<std::string> keyText;
        // Reads the TLS files that exist into their texts; throws for one
        // that cannot be used (unreadable, no regular file, too large).
        void readTlsFiles();
        std::chrono::milliseconds retryDelay{1000};
        std::chrono::milliseconds longestRetryDelay{30000};
        std::chrono::milliseconds connectWait{5000};
        // The most payload bytes handed to the client and not yet written
        // to the broker (beyond the socket's own buffers). Kept small: the
        // client's cost per message grows with the length of its queue, so
        // that a longer queue publishes less at the bound.
        std::size_t queueBytes = 4 * 1024 * 1024;
        // The most messages handed to the client and not yet written (the
        // bound of small messages, whose bytes stay far below queueBytes;
        // the client counts them itself).
        int queueMessages = 8192;
    };
    static constexpr std::chrono::seconds tlsProbeTimeout{3};

    // The "mqtt" section of the settings and the password file ("mqttp",
    // taken whole; missing: the empty password).
    static Settings fromConfig();

    // Creates the client and starts connecting; retries run on `loop`.
    // Throws when the client cannot be created (no host, a broken address,
    // a TLS file that cannot be used).
    MqttPublisher(Settings settings, AsyncLoop& loop);
    ~MqttPublisher() override;
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    void send(std::shared_ptr<const std::string> text, const std::string& channel) override;
    // Topics always have a receiver: the broker.
    bool isEmpty(const std::string&) const override { return false; }

    // Throws std::invalid_argument for a topic MQTT forbids in a published
    // message (empty, with "+" or "#", not UTF-8, too long); the periodic
    // sender logs it at each tick.
    void publish(const std::string& msg, const std::string& topic = "test1");
    static void checkTopic(const std::string& topic);
    bool connected() const { return connected_.load(); }
    // Disconnects and stops the retries.
    void close();

private:
    void connect();
    // Tries connecting again after a pause.
    void retryLater();
    // Logs the first connection result ("mqtt publisher created on ...").
    void resultKnown(int code);
    // Logs a failed connection with its cause.
    void failed(int code);
    // The client's callbacks.
    struct Callbacks;

    Settings settings_;
    // The TLS files as the client opens them: copies of their texts.
    std::optional<MemoryFile> caCopy_;
    std::optional<MemoryFile> certCopy_;
    std::optional<MemoryFile> keyCopy_;
    AsyncLoop& loop_;
    // The client (the C library's handle): each payload is copied once,
    // into the client's queue.
    void* client_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<bool> resultKnown_{false};
    std::atomic<bool> closed_{false};
    // Messages dropped since the broker was last reachable; counted in one
    // log line when it is reached again.
    std::atomic<long long> dropped_{0};
    std::atomic<long long> retryDelayMs_;
    // Payload bytes handed to the client and not yet written.
    std::atomic<long long> queuedBytes_{0};
    // Messages dropped at the bounds and not yet logged, and when they last
    // were (loop thread only).
    long long overflowDropped_ = 0;
    static constexpr std::chrono::seconds overflowLogPeriod{1};
    std::chrono::steady_clock::time_point overflowLogged_{};
    std::promise<void> disconnectedPromise_;
};

}  // namespace quorral
