/*
 * Runs the device manager against simulated or fake USB backends. The fixture starts it with
 * pauses that take no time and with its own registry, and waits for the first scan and the station
 * probe. Plug events then come from the simulator through the running monitor, or are handed by
 * hand to the manager's handlers. Where a test unplugs a simulated device and also hands the event
 * itself, it stops the monitor first, so that one event is not handled twice. Results are read
 * from the instrument list, the taken USB keys, the registry and the log. The last test drives the
 * hot-plug monitor alone.
 */
#include "Device/DeviceCommunication.h"
#include "Device/DeviceFixture.h"
#include "Device/FakeUsb.h"
#include "Device/UsbConnection.h"
#include "SimScenario.h"
#include "SimUsbBackend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quorral::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A registry member that is no instrument, standing for the weather station.
class Station : public disConnectable {
public:
    // Does not take itself out of the registry, so when the count falls to 0 after the adapter
    // leaves, something other than this teardown removed it.
    void disconnected() override { markDisconnected(); }
};

class ManagerTest : public ::testing::Test {
protected:
    ManagerTest() { setRecentValues(&store); }
    // The threads must end before the store is withdrawn, as a poller still running would report
    // to it. Calling shutdown() here also covers tests that a failed ASSERT ends early.
    ~ManagerTest() override {
        shutdown();
        setRecentValues(nullptr);
    }

    // The result holds the addresses of the fixture's registry and type map, so it must not
    // outlive the fixture. The osName stays "Darwin" whatever `system` is, and the tests find that
    // name in the log line of the default scan.
    DevicesManagerEnvironment environment(std::shared_ptr<UsbBackend> backend, std::string system = "linux") {
        DevicesManagerEnvironment env;
        env.backend = std::move(backend);
        env.registry = &registry;
        env.system = std::move(system);
        env.osName = "Darwin";
        env.devices.device.pause = [](std::chrono::milliseconds) {};
        env.devices.device.typeMap = &typeMap;
        env.devices.device.pelloraSetting = [] { return false; };
        env.devices.link.pause = [](std::chrono::milliseconds) {};
        return env;
    }

    // The scan and the station probe go on after the constructor returns; without both waits the
    // checks that follow would race with them. A test that starts a second manager calls
    // shutdown() first.
    void start(DevicesManagerEnvironment env) {
        manager = std::make_unique<DeviceCommunication>(std::move(env));
        manager->waitForFirstScan();
        manager->waitForStationProbe();
    }

    std::shared_ptr<sim::SimScenario> scenario(const std::string& text) {
        const auto plan = sim::parseScenario(text);
        return std::make_shared<sim::SimScenario>(plan, sim::SimScenario::clockFor(plan, true));
    }

    // Waits (at most 30 s) for something the manager's threads bring about.
    template <class Condition>
    bool eventually(Condition condition) {
        // The condition is tried before the clock, so one that already holds returns at once. It
        // runs on the test's thread with no lock held, and must itself read shared state in a way
        // that allows for the manager's threads.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Keeps the order of the manager's list, which the ElementsAre checks rely on: an instrument
    // that is taken again goes to the end, so 111 coming back beside 222 gives "222", "111".
    std::vector<std::string> serials() const {
        std::vector<std::string> out;
        for (const auto& d : manager->kvDevices()) out.push_back(d->serial());
        return out;
    }

    // As the program's end does it.
    void shutdown() {
        // Null when a test has already shut down, as UpdateChoosesTheScanBySystem does each round;
        // the destructor's call then does nothing.
        if (!manager) return;
        // Discovery ends first, so that no instrument joins after the member list is copied and is
        // left without its teardown.
        manager->stopDiscovery();
        // A copy, because an instrument's teardown removes it from the registry; the copy also
        // keeps the members alive until their threads are joined.
        const auto members = registry.get_devices();
        // Every member is told before the first join, so the loops wind down side by side instead
        // of one after another.
        for (const auto& member : members) member->disconnected();
        for (const auto& member : members) {
            // The cast gives null for a weather station, which has no loop to join.
            if (const auto d = std::dynamic_pointer_cast<Device>(member)) d->stopAndJoin();
        }
        joinAllPollers();
        manager.reset();
    }

    CapturedLog log;
    RecordingStore store;
    ConnectedDevices registry;
    const Json typeMap = Json::parse(R"({"742": {"1": "KV 742A"}})");
    // Declared last and so destroyed first: its environment points at the registry and type map
    // above.
    std::unique_ptr<DeviceCommunication> manager;
};

// A key is the pair of bus and address. With the address alone, {1, 5} and {2, 5} would be the
// same place and the second instrument would be passed over.
TEST_F(ManagerTest, FirstScanTakesInstrumentsWithTheSameAddressOnTwoBuses) {
    auto sim = scenario(R"([{"type": "742", "serial": "111", "usb": {"bus": 1, "address": 5}},
                            {"type": "742", "serial": "222", "usb": {"bus": 2, "address": 5}}])");
    start(environment(std::make_shared<sim::SimUsbBackend>(sim, 0ms)));
    EXPECT_THAT(serials(), ElementsAre("111", "222"));
    EXPECT_THAT(manager->dev_nodes().keys(), ElementsAre(UsbKey{1, 5}, UsbKey{2, 5}));
    EXPECT_TRUE(manager->monitor()->running());
    for (const auto& d : manager->kvDevices()) EXPECT_TRUE(d->loopStarted());

    // The removal of bus 1 address 5 takes only that instrument and its key.
    manager->_usb_disconnectLinux("/dev/bus/usb/001/005");
    EXPECT_THAT(serials(), ElementsAre("222"));
    EXPECT_THAT(manager->dev_nodes().keys(), ElementsAre(UsbKey{2, 5}));
    // A repeated removal finds its key gone, and "abc" is no device number. Both end as an error
    // in the log, and 222 stays.
    manager->_usb_disconnectLinux("/dev/bus/usb/001/005");
    manager->_usb_disconnectLinux("/dev/bus/usb/002/abc");
    EXPECT_THAT(serials(), ElementsAre("222"));
    EXPECT_TRUE(log.contains("ERROR - Disconnecting usb device no taken USB device at /dev/bus/usb/001/005"));
    EXPECT_TRUE(log.contains("ERROR - Disconnecting usb device not a USB device number: \"abc\""));
}

TEST_F(ManagerTest, UnpluggedInstrumentsLeaveAndComeBackThroughHotPlug) {
    auto sim = scenario("742:111,742:222");
    start(environment(std::make_shared<sim::SimUsbBackend>(sim, 0ms)));
    ASSERT_THAT(serials(), ElementsAre("111", "222"));
    // Holding the old instrument keeps its address in use, so the one made after the replug cannot
    // get the same address, and the last comparison means something.
    const auto before = manager->kvDevices()[0];

    sim->device("111").endpoint->unplug();
    ASSERT_TRUE(eventually([&] { return serials() == std::vector<std::string>{"222"}; }));
    EXPECT_FALSE(before->isConnected());
    // Waited for apart from the list, since the key may be given back a moment after the
    // instrument has left.
    ASSERT_TRUE(eventually([&] { return manager->dev_nodes().keys().size() == 1; }));

    sim->device("111").endpoint->replug();
    ASSERT_TRUE(eventually([&] { return serials().size() == 2; }));
    EXPECT_THAT(serials(), UnorderedElementsAre("111", "222"));
    EXPECT_NE(manager->kvDevices()[1], before);
}

TEST_F(ManagerTest, AnInstrumentThatIsNotIdentifiedIsGivenBackAndTriedAgainAtTheNextArrival) {
    auto backend = std::make_shared<FakeBackend>();  // endpoints that never answer
    auto device = backend->add({.bus = 1, .address = 4});
    start(environment(backend));
    EXPECT_THAT(serials(), IsEmpty());
    EXPECT_TRUE(log.contains("ERROR - creating device  Failed to get dev type"));
    EXPECT_THAT(manager->dev_nodes().keys(), IsEmpty());

    // Only steps made after the arrival count below. The event names address 9 while the device
    // sits at 4: an arrival scans all that the backend lists, not just the node it names, so the
    // device at 4 is tried again.
    device->steps.clear();
    manager->_on_usb_connect("/dev/bus/usb/001/009", usbAttributes(0x0017, 0x0742, 1, 9));
    EXPECT_FALSE(device->steps.empty());
}

TEST_F(ManagerTest, OneFailingDeviceDoesNotHideTheOthers) {
    // The first is unplugged while it is identified; the others come all the same.
    auto sim = scenario(R"([{"type": "742", "serial": "111", "faults": [{"kind": "unplug", "command": "#1,N?;"}]},
                            {"type": "742", "serial": "222"}, {"type": "742", "serial": "333"}])");
    start(environment(std::make_shared<sim::SimUsbBackend>(sim, 0ms)));
    EXPECT_THAT(serials(), ElementsAre("222", "333"));
    EXPECT_TRUE(log.contains("ERROR - creating device  the device went away"));
    const auto first = sim->device("111").usb;
    EXPECT_FALSE(manager->dev_nodes().contains({first.bus, first.address}));

    // The failed attempt left no key behind, so the same place counts as free and the instrument
    // comes in as the third.
    sim->device("111").endpoint->replug();
    ASSERT_TRUE(eventually([&] { return serials().size() == 3; }));
}

TEST_F(ManagerTest, ALateRemovalLeavesTheDevicePluggedInAgainAlone) {
    auto sim = scenario("742:111,742:222");
    auto env = environment(std::make_shared<sim::SimUsbBackend>(sim, 0ms));
    start(std::move(env));
    ASSERT_THAT(serials(), ElementsAre("111", "222"));
    const auto place = sim->device("111").usb;
    const std::string node = usbDeviceNode(place.bus, place.address);
    // Node, bus and address stay the same when the device is plugged in again. The session number
    // is what tells the old plug from the new one, so it is read before the unplugging.
    const auto stale = sim->device("111").endpoint->plugSession();

    // Plugged out and in again; its removal is reported only after the new
    // instrument was taken.
    manager->monitor()->stop();
    sim->device("111").endpoint->unplug();
    // The removal is handed over twice. This first time it is still true and frees the place, so
    // that the scan below can take the device again, behind 222 in the list.
    manager->_on_usb_disconnect(node, usbAttributes(0x0017, 0x0742, place.bus, place.address), stale);
    sim->device("111").endpoint->replug();
    manager->update_usb_devices();
    ASSERT_THAT(serials(), ElementsAre("222", "111"));
    const auto fresh = manager->kvDevices()[1];

    // The second, late report: it fits the new instrument in everything but the session, and must
    // therefore change nothing.
    manager->_on_usb_disconnect(node, usbAttributes(0x0017, 0x0742, place.bus, place.address), stale);
    EXPECT_THAT(serials(), ElementsAre("222", "111"));
    EXPECT_TRUE(fresh->isConnected());
    EXPECT_TRUE(manager->dev_nodes().contains({place.bus, place.address}));

    // Its own removal takes it.
    manager->_on_usb_disconnect(node, usbAttributes(0x0017, 0x0742, place.bus, place.address),
                                sim->device("111").endpoint->plugSession());
    EXPECT_THAT(serials(), ElementsAre("222"));
    EXPECT_FALSE(fresh->isConnected());
}

TEST_F(ManagerTest, ADockingStationIsKeptApartAndItsInstrumentsAreRegistered) {
    auto sim = scenario(R"({"docks": [{"serial": "555", "slots": [
        {"type": "742", "serial": "111"}, {"type": "742", "serial": "222"}]}]})");
    start(environment(std::make_shared<sim::SimUsbBackend>(sim, 0ms)));
    ASSERT_EQ(manager->docks().size(), 1u);
    EXPECT_EQ(manager->docks()[0]->serial(), "555");
    // The docking station is there once the first scan is over, but the instruments in its slots
    // may come later, hence the wait.
    ASSERT_TRUE(eventually([&] { return serials().size() == 2; }));
    EXPECT_THAT(serials(), ElementsAre("111", "222"));
    EXPECT_EQ(registry.count(), 2u);  // the station is no member
    EXPECT_FALSE(log.contains("INFO - Adding device"));
}

// The cases form a chain, each starting from the registry the one before left. The station found
// at the start makes 1 member; it goes with the adapter (0), a failing probe adds none (0), the
// next adapter brings one back (1), and the instrument event finds an empty backend (still 1).
TEST_F(ManagerTest, HotPlugEventsByKind) {
    auto backend = std::make_shared<FakeBackend>();
    int probes = 0;
    bool probeFails = false;
    auto env = environment(backend);
    env.weatherStation = [&]() -> std::shared_ptr<disConnectable> {
        ++probes;
        if (probeFails) throw std::runtime_error("no port");
        return std::make_shared<Station>();
    };
    start(std::move(env));
    ASSERT_EQ(probes, 1);  // at start
    ASSERT_EQ(registry.count(), 1u);
    EXPECT_THAT(manager->kvDevices(), IsEmpty());  // the station is no instrument

    const auto keyboard = usbAttributes(0x046d, 0xc31c, 1, 3);
    const auto adapter = usbAttributes(0x0403, 0x6001, 1, 4);
    const auto instrument = usbAttributes(0x0017, 0x0742, 1, 5);
    // `lines` is the whole log one event may write, in order, so an extra line fails the case as
    // well. `members` is the registry's count after the event.
    struct Case {
        const char* name;
        bool arrival;
        UsbAttributes info;
        std::vector<std::string> lines;
        std::size_t members;
        bool failProbe = false;
    };
    const std::string keyboardText = attributesText(keyboard);
    const std::string adapterText = attributesText(adapter);
    const std::string instrumentText = attributesText(instrument);
    const Case cases[] = {
        {"keyboard arrives", true, keyboard, {"WARNING - USB device connected: model id -  (" + keyboardText + ")"}, 1},
        {"keyboard leaves", false, keyboard, {"INFO - USB device disconnected: model id - (" + keyboardText + ")"}, 1},
        {"second adapter", true, adapter,
         {"WARNING - USB device connected: model id -  (" + adapterText + ")",
          "WARNING - Trying create new meteo while one exists"}, 1},
        {"adapter leaves", false, adapter, {"INFO - USB device disconnected: model id - (" + adapterText + ")"}, 0},
        {"failing station", true, adapter,
         {"WARNING - USB device connected: model id -  (" + adapterText + ")", "ERROR - meteo creation no port"}, 0,
         true},
        {"adapter arrives", true, adapter, {"WARNING - USB device connected: model id -  (" + adapterText + ")"}, 1},
        {"instrument arrives", true, instrument,
         {"WARNING - USB device connected: model id -  (" + instrumentText + ")",
          "INFO - Updating USB devices using Linux-specific method", "INFO - Detected 0 devices"}, 1},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that it holds the lines of this event alone.
        CapturedLog lines;
        probeFails = c.failProbe;
        if (c.arrival) {
            manager->_on_usb_connect("id", c.info);
        } else {
            manager->_on_usb_disconnect("id", c.info);
        }
        EXPECT_EQ(lines.lines(), c.lines) << c.name;
        EXPECT_EQ(registry.count(), c.members) << c.name;
    }
    // The product id is missing here. The exception reaches the test because the handler is called
    // directly, with no monitor in between to catch and log it.
    EXPECT_THROW(manager->_on_usb_connect("id", {{"ID_VENDOR_ID", "0017"}}), std::out_of_range);
}

// The probe of the start runs beside the servers' start: the construction
// returns while the probe still searches, and an adapter that arrives
// meanwhile waits for it, so that one station is registered.
TEST_F(ManagerTest, TheStationProbeDoesNotHoldUpTheStartAndOneStationIsRegistered) {
    // A gate for the first probe, which stays inside the search until set_value() opens it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> probes{0};
    auto env = environment(std::make_shared<FakeBackend>());
    env.weatherStation = [&]() -> std::shared_ptr<disConnectable> {
        // The old value of the counter is compared, so only the first call waits. A second probe
        // would return at once and show as probes == 2.
        if (probes++ == 0) released.wait();
        return std::make_shared<Station>();
    };
    // Built here and not through start(), which waits for the station probe and would never return
    // while the gate is closed.
    manager = std::make_unique<DeviceCommunication>(std::move(env));
    manager->waitForFirstScan();
    ASSERT_TRUE(eventually([&] { return probes == 1; }));
    EXPECT_EQ(registry.count(), 0u);

    CapturedLog lines;
    std::thread arrival(
        [&] { manager->_on_usb_connect("id", usbAttributes(0x0403, 0x6001, 1, 4)); });
    // Gives the arrival time to reach its wait on the probe. If it runs later instead, it finds
    // the station registered and the checks below still hold.
    std::this_thread::sleep_for(50ms);
    release.set_value();
    arrival.join();
    manager->waitForStationProbe();
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(registry.count(), 1u);
    EXPECT_TRUE(lines.contains("WARNING - Trying create new meteo while one exists"));
}

TEST_F(ManagerTest, UpdateChoosesTheScanBySystem) {
    // "freebsd" is neither linux nor windows and falls to the default scan. The line then names
    // osName, not the system asked for.
    const std::pair<const char*, const char*> cases[] = {
        {"linux", "INFO - Updating USB devices using Linux-specific method"},
        {"freebsd", "INFO - Updating USB devices using default method for Darwin"},
        {"windows", "INFO - Updating USB devices using Windows-specific method"},
    };
    for (const auto& [system, line] : cases) {
        auto env = environment(std::make_shared<FakeBackend>(), system);
        env.loadLibrary = [] { return std::make_shared<UsbLibSec>(UsbLibSec{.GetDevicesList = [](int*, unsigned, int*) {
                                                                    return 0;
                                                                }}); };
        start(std::move(env));
        // Started after start(), so the lines of the first scan are not in it and the front line
        // belongs to the update.
        CapturedLog lines;
        manager->update_usb_devices();
        ASSERT_FALSE(lines.lines().empty());
        EXPECT_EQ(lines.lines().front(), line);
        shutdown();
    }
}

// An instrument or station from the simulator on a USB device with that number.
struct Numbered {
    std::shared_ptr<sim::SimEndpoint> endpoint;
    UsbDevicePtr device;
};

// Windows devices are known by one number, kept as the address of a key on bus 0. The vanished
// ones are found by comparing the taken keys with the numbers the library lists now.
TEST_F(ManagerTest, WindowsRemovalDropsEveryVanishedNumberAndItsStation) {
    auto sim = scenario(R"({"instruments": [{"type": "742", "serial": "111"}],
        "docks": [{"serial": "555", "slots": [{"type": "742", "serial": "222"}, {"type": "742", "serial": "333"}]}]})");
    // The library stub reads this by reference, so each assignment below decides what its next
    // call reports.
    std::vector<int> listed;  // nothing for the first scan
    auto env = environment(std::make_shared<FakeBackend>(), "windows");
    env.loadLibrary = [&] {
        auto lib = std::make_shared<UsbLibSec>();
        lib->GetDevicesList = [&](int* table, unsigned, int* count) {
            for (std::size_t i = 0; i < listed.size(); ++i) table[i] = listed[i];
            *count = static_cast<int>(listed.size());
            return 0;
        };
        return lib;
    };
    start(std::move(env));
    // Does by hand what a scan would: it takes the key first, then hands the device over. A failed
    // ASSERT in here leaves only the lambda, not the test.
    auto connect = [&](const std::string& serial, int number) {
        const auto endpoint = sim->device(serial).endpoint;
        ASSERT_TRUE(manager->dev_nodes().take({0, number}));
        manager->Device_Connected(std::make_shared<UsbDeviceRef>(UsbDeviceRef{number, nullptr, 0}), endpoint,
                                   endpoint);
    };
    listed = {3, 7};
    connect("111", 3);
    connect("555", 7);
    ASSERT_TRUE(eventually([&] { return serials().size() == 3; }));

    // Taken are 3 and 7, listed is 3, so 7 goes. With the station go 222 and 333, which have no
    // number of their own, and 111 alone remains.
    listed = {3};  // the station went
    manager->_usb_disconnectWindows("");
    EXPECT_THAT(serials(), ElementsAre("111"));
    EXPECT_THAT(manager->docks(), IsEmpty());
    EXPECT_THAT(manager->dev_nodes().keys(), ElementsAre(UsbKey{0, 3}));
    EXPECT_TRUE(log.contains("INFO - Dock disconnected"));

    listed = {};
    manager->_usb_disconnectWindows("");
    EXPECT_THAT(serials(), IsEmpty());
    EXPECT_THAT(manager->dev_nodes().keys(), IsEmpty());
}

TEST_F(ManagerTest, MacRemovalRebuildsTheTakenListFromWhatIsAttached) {
    auto sim = scenario("742:111,742:222");
    start(environment(std::make_shared<sim::SimUsbBackend>(sim, 0ms), "darwin"));
    ASSERT_THAT(serials(), ElementsAre("111", "222"));
    const auto first = sim->device("111").usb;
    const auto second = sim->device("222").usb;
    manager->monitor()->stop();  // the events are handed by hand here

    sim->device("111").endpoint->unplug();
    // The ids as the event sources write them; the device id is not looked at.
    manager->_on_usb_disconnect("gone", usbAttributes(0x0017, 0x0742, first.bus, first.address));
    // 111 is unplugged when the list is rebuilt, so only the place of 222 is found attached and
    // kept.
    EXPECT_THAT(manager->dev_nodes().keys(), ElementsAre(UsbKey{second.bus, second.address}));
    EXPECT_THAT(serials(), ElementsAre("222"));
    EXPECT_TRUE(log.contains("INFO - Updating USB devices using default method for Darwin"));

    // Back: its arrival takes it again (it was not marked taken meanwhile).
    sim->device("111").endpoint->replug();
    manager->_on_usb_connect("back", usbAttributes(0x0017, 0x0742, first.bus, first.address));
    EXPECT_THAT(serials(), ElementsAre("222", "111"));

    // Out and in again before the removal is handled: the instrument on the
    // device that went is replaced at the next arrival.
    const auto old = manager->kvDevices()[1];
    sim->device("111").endpoint->unplug();
    sim->device("111").endpoint->replug();
    // The bus shows a device at this place again, so what is attached does not reveal the change.
    // The old instrument must be disconnected all the same, or the next arrival would leave it in
    // place.
    manager->_on_usb_disconnect("gone", usbAttributes(0x0017, 0x0742, first.bus, first.address));
    EXPECT_FALSE(old->isConnected());
    manager->_on_usb_connect("back", usbAttributes(0x0017, 0x0742, first.bus, first.address));
    EXPECT_THAT(serials(), ElementsAre("222", "111"));
}

TEST(HotplugMonitor, HandsEventsInOrderOnItsThreadAndOutlivesAFailingHandler) {
    CapturedLog log;
    auto source = std::make_shared<FakeEventSource>();
    // The monitor owns its source alone. This forwards to a shared fake, so the test can still
    // fire events and read `stopped`.
    struct Proxy : UsbEventSource {
        std::shared_ptr<FakeEventSource> source;
        void start(UsbEventSink sink) override { source->start(std::move(sink)); }
        void stop() override { source->stop(); }
    };
    auto proxy = std::make_unique<Proxy>();
    proxy->source = source;
    HotplugMonitor monitor(std::move(proxy));
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    const auto caller = std::this_thread::get_id();
    // `kind` is copied into the handler because the string passed in is gone before the first
    // event; the rest are locals of the test, held by reference.
    auto record = [&](const std::string& kind) {
        return [&, kind](const UsbEvent& event) {
            const std::string& id = event.device_id;
            EXPECT_NE(std::this_thread::get_id(), caller);
            if (id == "bad") throw std::runtime_error("handler broke");
            std::lock_guard guard(mutex);
            seen.push_back(kind + " " + id);
            changed.notify_all();
        };
    };
    monitor.start(record("in"), record("out"));
    // Carries a time 50 ms ahead, while the two after it carry none. They must wait behind it all
    // the same, which gives "out a" before "in b".
    source->fire({false, "a", {}, std::chrono::steady_clock::now() + 50ms});
    // Its handler throws before recording, so three events leave two entries, and "b" shows that
    // the thread went on.
    source->fire({true, "bad", {}, {}});
    source->fire({true, "b", {}, {}});
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return seen.size() == 2; });
    }
    EXPECT_THAT(seen, ElementsAre("out a", "in b"));
    // Needed before the test ends: the mutex, condition and list are declared after the monitor
    // and destroyed before it, while its handlers refer to them.
    monitor.stop();
    EXPECT_TRUE(source->stopped);
    EXPECT_FALSE(monitor.running());
    EXPECT_TRUE(log.contains("ERROR - USB hot-plug handler failed for bad: handler broke"));
}

}  // namespace
}  // namespace quorral::test
