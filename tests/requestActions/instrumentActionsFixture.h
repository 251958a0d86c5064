#pragma once
// Set-up of the instrument action tests: the dispatcher with its step
// calculator, a devices manager over a registry of the test's own, the
// instruments (simulated ones over the real link and command set, or
// scripted links), and a recent-values store in a temporary folder whose
// clock stands still where the test puts it.
#include "Device/ConnectedDevices.h"
#include "Device/Device.h"
#include "Device/DeviceCommunication.h"
#include "autoFileDownload/fileTransfers.h"
#include "Device/FakeUsb.h"
#include "Device/ScriptedLink.h"
#include "Device/UsbConnection.h"
#include "CallbackManager.h"
#include "Measurement/lastValueContainer.h"
#include "Measurement/measurement.h"
#include "Measurement/recentValues.h"
#include "SimScenario.h"
#include "dispatch/InterpretInterface.h"
#include "manager/actionTable.h"
#include "dispatch/Request.h"
#include "dispatch/TokenManager.h"
#include "dispatch/uiTestSupport.h"
#include "autoFileDownload/DownloadStepCalculator.h"
#include "requestActions/instrumentActions.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorral::test {

// The store's clocks, standing still at `now`.
class StillClock : public StoreClock {
public:
    double localNow() override { return now; }
    double sourceNow() override { return now; }
    double now = 1'750'000'000.0;
};

// What instruments hand the recent-values store: latest readings go to the
// store at once; the readings of a poll are kept for the test, which stores
// them where it wants them.
class PollCapture : public RecentValues {
public:
    explicit PollCapture(LastValueContainer& store) : store_(store) {}
    void put(std::shared_ptr<const Measurement> reading) override {
        std::lock_guard guard(mutex_);
        last_ = std::move(reading);
    }
    void setLatest(const std::string& serial, std::shared_ptr<const Measurement> reading) override {
        store_.set(serial, std::move(reading));
    }
    void deviceConnected(const std::string&) override {}
    void putEmpty(const std::string&) override {}

    std::shared_ptr<const Measurement> take() {
        std::lock_guard guard(mutex_);
        return std::exchange(last_, nullptr);
    }

private:
    LastValueContainer& store_;
    std::mutex mutex_;
    std::shared_ptr<const Measurement> last_;
};

// A simulator scenario of every model and of the reply faults (no spectrum,
// an odd spectrum, a result replaced by one with "N/A", a silent spectrum
// query), serials "1" to "15"; `more`: further instruments for the list.
inline std::string everyModelAndFault(const std::string& more = "") {
    return R"({"instruments": [
        {"type": "346", "serial": "1"}, {"type": "561", "serial": "2"}, {"type": "742", "serial": "3"},
        {"type": "746", "serial": "4"}, {"type": "458", "serial": "5"}, {"type": "738", "serial": "6"},
        {"type": "735", "serial": "7"}, {"type": "342", "serial": "8"}, {"type": "624", "serial": "9"},
        {"type": "627", "serial": "10", "function": 6},
        {"type": "742", "serial": "11", "vibration": true},
        {"type": "742", "serial": "12", "faults": [{"kind": "noSpectrum", "command": "#3", "times": -1}]},
        {"type": "742", "serial": "13", "faults": [{"kind": "oddSpectrum", "command": "#3", "times": -1}]},
        {"type": "742", "serial": "14", "faults": [{"kind": "replace", "command": "#2,M", "times": -1,
                                                   "text": "#2,1,Mx,R?,P,S45.1,2,N--;"}]},
        {"type": "627", "serial": "15", "function": 6,
         "faults": [{"kind": "silence", "command": "#3", "times": -1}]}
        )" + (more.empty() ? std::string() : ", " + more) + "]}";
}

class InstrumentActionsTest : public ::testing::Test {
protected:
    InstrumentActionsTest() {
        setRecentValues(&capture);
        setResultStore(&store);
        DevicesManagerEnvironment environment;
        environment.backend = backend;
        environment.registry = &registry;
        environment.system = "linux";
        manager = std::make_unique<DeviceCommunication>(std::move(environment));
        manager->waitForFirstScan();
        setDevicesManager(manager.get());
        setFileTransfers(&transfers);
        token = TokenManager::instance().generate_token();
    }
    ~InstrumentActionsTest() override {
        TokenManager::instance().removeIfActive(token);
        setFileTransfers(nullptr);
        setDevicesManager(nullptr);
        manager.reset();
        setResultStore(nullptr);
        setRecentValues(nullptr);
    }

    DeviceEnvironment deviceEnvironment() {
        DeviceEnvironment environment;
        environment.pause = [](std::chrono::milliseconds) {};
        environment.registry = &registry;
        environment.typeMap = &typeMap;
        environment.pelloraSetting = [] { return false; };
        return environment;
    }

    // Simulated instruments ("742:1001,342:1002"), registered in this order
    // behind the instruments already there. Their pollers are not started.
    void connect(const std::string& scenarioText) {
        const auto plan = sim::parseScenario(scenarioText);
        auto& scenario =
            scenarios.emplace_back(std::make_unique<sim::SimScenario>(plan, sim::SimScenario::clockFor(plan, true)));
        for (const auto& simulated : scenario->devices()) {
            auto link = std::make_shared<UsbConnection>(nullptr, simulated.endpoint, simulated.endpoint);
            auto device = std::make_shared<Device>(link, simulated.type, simulated.subtype, false, deviceEnvironment());
            simulated.endpoint->traffic().clear();
            registry.add_device(device);
            devices.push_back(device);
        }
    }

    // An instrument over a scripted link, registered behind the others.
    std::shared_ptr<Device> connectScripted(const std::string& serial, const std::string& type,
                                            const std::shared_ptr<ScriptedLink>& link) {
        link->reply("#1,N?;", "#1,N" + serial + ";");
        auto device = std::make_shared<Device>(link, type, "1", false, deviceEnvironment());
        link->forget();
        registry.add_device(device);
        devices.push_back(device);
        return device;
    }

    const sim::SimUsbDevice& simulated(const std::string& serial) const {
        for (const auto& scenario : scenarios) {
            for (const auto& device : scenario->devices()) {
                if (device.serial == serial) return device;
            }
        }
        throw std::out_of_range("no simulated instrument " + serial);
    }
    sim::SimEndpoint& endpoint(const std::string& serial) const { return *simulated(serial).endpoint; }
    // The commands the simulated instrument received since the last call.
    std::vector<std::string> wire(const std::string& serial) const {
        std::vector<std::string> commands;
        for (const auto& entry : endpoint(serial).traffic().take()) {
            if (entry.kind == sim::SimTrafficEntry::Kind::Command) commands.push_back(entry.text);
        }
        return commands;
    }

    std::shared_ptr<Device> device(const std::string& serial) const {
        for (const auto& one : devices) {
            if (one->serial() == serial) return one;
        }
        throw std::out_of_range("no instrument " + serial);
    }

    // One poll of the instrument: the reading it made (not stored).
    std::shared_ptr<const Measurement> poll(const std::string& serial) {
        device(serial)->Device_loop_step();
        auto reading = capture.take();
        if (!reading) throw std::runtime_error("the poll of " + serial + " gave no reading");
        return reading;
    }

    // A reading like `reading` whose current-results reply has the value of
    // its first item `letter` (that of the first profile) replaced by `to`,
    // parsed anew.
    static std::shared_ptr<const Measurement> variant(const std::shared_ptr<const Measurement>& reading, char letter,
                                                      const std::string& to) {
        std::string values = reading->strvalue;
        const auto at = values.find(std::string(",") + letter);
        if (at == std::string::npos) throw std::invalid_argument(std::string(1, letter) + " is not in " + values);
        const auto end = values.find_first_of(",;", at + 2);
        values.replace(at + 2, end - at - 2, to);
        auto made = std::make_shared<Measurement>(MeasurementArgs{
            .values = values,
            .deviceInfo = reading->context.deviceInfo,
            .general = reading->strgeneral,
            .averaged = reading->straveraged,
            .spectrumval = reading->spectrumvalues,
            .spectrumtype = "3",
            .status = reading->context.Active ? "1" : "0",
            .rollingtimes = reading->rt,
            .measurementType = reading->context.type,
        });
        made->parse();
        return made;
    }

    // Runs a command through the dispatcher with a valid token, as a client
    // of the access-point network; the finished reply.
    Json run(Json command, bool withToken = true, const std::string& ip = "192.168.5.40") {
        if (withToken) command["token"] = token;
        Request request(std::move(command), ip);
        return dispatcher.interpret_Request(request).get_response();
    }

    bool noted(const std::string& serial) {
        return dsc.getStepSize(serial) == DownloadStepCalculator::interactiveStepSize;
    }

    CapturedLog log;
    EchoSetting echo{false};
    TempDir dir;
    std::shared_ptr<StillClock> clock = std::make_shared<StillClock>();
    LastValueContainer store{dir.path(), clock};
    PollCapture capture{store};
    ConnectedDevices registry;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::unique_ptr<DeviceCommunication> manager;
    FileTransfers transfers;  // a plain engine
    std::vector<std::unique_ptr<sim::SimScenario>> scenarios;
    std::vector<std::shared_ptr<Device>> devices;
    const Json typeMap = Json::parse(R"({"742": {"1": "KV 742A"}, "342": {"1": "KV 342A"}})");
    DownloadStepCalculator dsc{[] { return 1'750'000'000.0; }};
    EventManager events;
    InterpretInterface dispatcher{events, actionTable(&dsc)};
    std::string token;
};

}  // namespace quorral::test
