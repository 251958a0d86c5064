#pragma once
// Shared set-up of the connected-instrument tests: a scripted link, a
// recording recent-values store, a registry of the test's own, recorded
// pauses and a captured log.
#include "Device/ConnectedDevices.h"
#include "Device/Device.h"
#include "Device/ScriptedLink.h"
#include "Measurement/measurement.h"
#include "Measurement/recentValues.h"
#include "testSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>
#include <chrono>
#include <functional>
#include <utility>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorral::test {

// Records what instruments hand the store, from any thread.
class RecordingStore : public RecentValues {
public:
    struct Event {
        std::string kind;  // put, latest, connected, empty
        std::string serial;
        std::shared_ptr<const Measurement> reading;
    };

    void put(std::shared_ptr<const Measurement> reading) override {
        failIfAsked("put");
        const std::string serial = reading->context.deviceInfo->serial;
        add({"put", serial, std::move(reading)});
    }
    void setLatest(const std::string& serial, std::shared_ptr<const Measurement> reading) override {
        add({"latest", serial, std::move(reading)});
    }
    void deviceConnected(const std::string& serial) override { add({"connected", serial, nullptr}); }
    void putEmpty(const std::string& serial) override {
        failIfAsked("empty");
        add({"empty", serial, nullptr});
    }

    void forget() {
        std::lock_guard guard(mutex_);
        events_.clear();
        puts_ = 0;
    }

    // The next call of that kind ("put" or "empty") fails with `text`
    // instead of recording.
    void failNext(const std::string& kind, const std::string& text) {
        std::lock_guard guard(mutex_);
        failures_[kind] = text;
    }

    std::vector<Event> events() const {
        std::lock_guard guard(mutex_);
        return events_;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& event : events()) {
            if (event.kind == "latest") {
                out.push_back(event.reading->disconnected ? "latest disconnected" : "latest ok");
            } else {
                out.push_back(event.kind);
            }
        }
        return out;
    }
    // Waits until `n` readings were put.
    void waitForPuts(std::size_t n) const {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [&] { return puts_ >= n; });
    }
    // Waits until an instrument's disconnected reading was stored.
    void waitForTeardown() const {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [](const Event& e) { return e.kind == "latest" && e.reading->disconnected; });
        });
    }

private:
    void failIfAsked(const std::string& kind) {
        std::string text;
        {
            std::lock_guard guard(mutex_);
            const auto found = failures_.find(kind);
            if (found == failures_.end()) return;
            text = found->second;
            failures_.erase(found);
        }
        throw std::runtime_error(text);
    }

    void add(Event event) {
        {
            std::lock_guard guard(mutex_);
            if (event.kind == "put") ++puts_;
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    std::size_t puts_ = 0;
    std::map<std::string, std::string> failures_;
};

// A registry member that is not an instrument (as the weather station):
// equal only to itself. With `leavesRegistry` its teardown removes it from
// the registry, as an instrument's does.
class PlainMember : public disConnectable {
public:
    explicit PlainMember(ConnectedDevices& registry, bool leavesRegistry = false)
        : registry_(registry), leavesRegistry_(leavesRegistry) {}
    void disconnected() override {
        ++calls;
        if (!markDisconnected()) return;
        ++teardowns;
        if (leavesRegistry_) registry_.remove_device(*this);
    }
    std::atomic<int> calls{0};
    std::atomic<int> teardowns{0};

private:
    ConnectedDevices& registry_;
    bool leavesRegistry_;
};

// A cloud link that only records what the instrument does with it.
class FakePelloraLink : public PelloraLink {
public:
    void close() override { closed = true; }
    bool isConnected() const override { return connected; }
    std::atomic<bool> closed{false};
    std::atomic<bool> connected{false};
};

class DeviceTest : public ::testing::Test {
protected:
    DeviceTest() { setRecentValues(&store); }
    ~DeviceTest() override { setRecentValues(nullptr); }

    CapturedLog log;
    RecordingStore store;
    ConnectedDevices registry;
    std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
    std::vector<std::chrono::milliseconds> pauses;
    const Json typeMap = Json::parse(R"({"742": {"1": "KV 742A"}, "346": {"1": "KV 346A"}})");
    bool pelloraSetting = true;
    // "<serial> <type>" of every cloud link made, and the latest one.
    std::vector<std::string> cloudLinks;
    std::shared_ptr<FakePelloraLink> lastCloudLink;

    DeviceEnvironment environment() {
        DeviceEnvironment env;
        env.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        env.registry = &registry;
        env.typeMap = &typeMap;
        env.pelloraSetting = [this] { return pelloraSetting; };
        env.makePelloraLink = [this](const std::shared_ptr<connectionHelper>&, const std::string& serial,
                                     const std::string& type) {
            cloudLinks.push_back(serial + " " + type);
            lastCloudLink = std::make_shared<FakePelloraLink>();
            return lastCloudLink;
        };
        return env;
    }

    // An instrument whose serial query is answered "#1,N<serial>;" over its
    // own scripted link (the fixture's link when none is given), and whose
    // status query is answered "#1,S0;" unless the test scripts it (a poll
    // without an answer to it has failed). The
    // link's record, the store and the pauses start empty.
    std::shared_ptr<Device> make(const std::string& serial = "12345", const std::string& type = "742",
                                 std::shared_ptr<ScriptedLink> over = nullptr, bool connectPellora = true,
                                 DeviceEnvironment env = {}) {
        auto& onLink = over ? over : link;
        onLink->reply("#1,N?;", "#1,N" + serial + ";").fallback("#1,S?;", "#1,S0;");
        auto device = std::make_shared<Device>(onLink, type, "1", connectPellora,
                                               env.registry ? std::move(env) : environment());
        onLink->forget();
        store.forget();
        pauses.clear();
        return device;
    }

    // The messages of the log at one level ("ERROR", "WARNING", "INFO").
    std::vector<std::string> logged(const std::string& level) const {
        std::vector<std::string> out;
        const std::string prefix = level + " - ";
        for (const auto& line : log.lines()) {
            if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
        }
        return out;
    }
};

}  // namespace quorral::test
