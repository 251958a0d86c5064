/*
 * Runs the USB scans for Linux, Windows and the default case against fake backends and a fake
 * device list, and checks the small helpers they rely on. A scan test fills a backend or list,
 * passes a TakenUsbDevices and the handler of a Handed recorder to the scan, then compares what
 * was handed on, which keys stay taken and what was logged. The taken set outlives a single scan,
 * and that is what stops a second scan from handing the same device on again. The helper tests
 * cover endpoint choice, the library lookup, event ids and device paths.
 */
#include "Device/FakeUsb.h"
#include "Device/UsbLibSec.h"
#include "Device/usbScan.h"
#include "testSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorral::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What a scan handed on: bus and address of each device, in order.
struct Handed {
    // Keys pile up over several scans with one recorder, so a test that looks at a later scan
    // alone has to clear them first.
    std::vector<UsbKey> keys;
    // The returned function keeps a pointer to this recorder, so the recorder must outlive the
    // scans that use it. The extra callback runs after the key is stored; a hand-over that throws
    // from it therefore still shows up in keys.
    DeviceConnectedHandler handler(std::function<void()> each = {}) {
        return [this, each](UsbDevicePtr device, std::shared_ptr<EndPoint> ep, std::shared_ptr<EndPoint> ep_in) {
            EXPECT_TRUE(ep && ep_in && ep != ep_in);
            keys.push_back(usbKeyOf(*device));
            if (each) each();
        };
    }
};

// Picks the lines of one level and cuts the level and the three characters of " - ". For "INFO -
// Detected 3 devices" that is 4 + 3 = 7 characters, which leaves "Detected 3 devices".
std::vector<std::string> messages(const CapturedLog& log, const std::string& level) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        if (line.starts_with(level + " - ")) out.push_back(line.substr(level.size() + 3));
    }
    return out;
}

TEST(TakenUsbDevices, TwoThreadsNeverTakeTheSameKey) {
    // A race shows only in some interleavings, so a single round would prove little.
    for (int round = 0; round < 200; ++round) {
        TakenUsbDevices taken;
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        auto contender = [&] {
            // Both threads spin here until the flag is set, so that their calls to take() overlap
            // instead of the first thread finishing before the second has started.
            while (!go.load()) {
            }
            if (taken.take({1, 5})) ++winners;
        };
        std::thread a(contender), b(contender);
        go = true;
        a.join();
        b.join();
        // Exactly one caller may win: with two the device would be handed on twice, with none it
        // would be lost.
        ASSERT_EQ(winners.load(), 1);
        ASSERT_EQ(taken.keys().size(), 1u);
    }
}

TEST(TakenUsbDevices, TheBusIsPartOfTheKey) {
    TakenUsbDevices taken;
    EXPECT_TRUE(taken.take({1, 5}));
    EXPECT_TRUE(taken.take({2, 5}));
    EXPECT_FALSE(taken.take({2, 5}));
    EXPECT_TRUE(taken.drop({1, 5}));
    EXPECT_FALSE(taken.drop({1, 5}));
    EXPECT_THAT(taken.keys(), ElementsAre(UsbKey{2, 5}));
    taken.take({3, 1});
    taken.take({4, 1});
    // The predicate names what stays. {2, 5} goes, {3, 1} and {4, 1} remain, and dropAddress(1),
    // which disregards the bus, then removes both and returns 2.
    taken.keepOnly([](UsbKey key, const UsbDeviceIdentity&) { return key.bus != 2; });
    EXPECT_EQ(taken.dropAddress(1), 2u);
    EXPECT_THAT(taken.keys(), IsEmpty());
}

TEST(TakenUsbDevices, AKeyIsDroppedOnlyForTheDeviceObjectItWasTakenFor) {
    TakenUsbDevices taken;
    // Two separate objects play the device before and after a replug at the same bus and address,
    // where the key {1, 5} alone cannot tell them apart.
    const UsbDeviceIdentity before = std::make_shared<int>(1);
    const UsbDeviceIdentity after = std::make_shared<int>(2);
    ASSERT_TRUE(taken.take({1, 5}, after));
    EXPECT_FALSE(taken.drop({1, 5}, before));  // a late removal of the device plugged in before
    EXPECT_TRUE(taken.contains({1, 5}));
    EXPECT_TRUE(taken.drop({1, 5}, after));
    // The matching drop has freed the key, so it can be taken again, which also sets up the last
    // check.
    ASSERT_TRUE(taken.take({1, 5}, after));
    EXPECT_TRUE(taken.drop({1, 5}));  // no object named: by the key alone
}

TEST(ChooseEndpoints, FirstOutAndFirstInOfTheInterface) {
    struct Case {
        std::vector<unsigned char> addresses;
        // Empty marks a list for which the choice has to throw.
        std::optional<std::pair<unsigned char, unsigned char>> chosen;
    };
    // Bit 7 of an endpoint address gives the direction: set means IN (0x81), clear means OUT
    // (0x02). The result is always OUT first and IN second, whatever the order in the list, so
    // {0x83, 0x04} gives {0x04, 0x83}. Of several endpoints in one direction the first wins, and a
    // list lacking either direction is refused.
    const Case cases[] = {
        {{0x02, 0x81, 0x01, 0x82}, std::pair<unsigned char, unsigned char>{0x02, 0x81}},
        {{0x83, 0x04}, std::pair<unsigned char, unsigned char>{0x04, 0x83}},
        {{0x01}, std::nullopt},
        {{0x81}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.chosen) {
            EXPECT_EQ(chooseEndpoints(c.addresses), *c.chosen);
        } else {
            EXPECT_THROW(chooseEndpoints(c.addresses), std::runtime_error);
        }
    }
}

TEST(LinuxScan, TakesEveryNewInstrumentOnceAndKeysByBusAndAddress) {
    CapturedLog log;
    FakeBackend backend;
    auto first = backend.add({.bus = 1, .address = 5});
    backend.add({.vendor = 0x046d, .bus = 1, .address = 6});  // a keyboard
    auto second = backend.add({.bus = 2, .address = 5});      // same address, other bus
    auto taken3 = backend.add({.bus = 3, .address = 9});
    TakenUsbDevices taken;
    // Taken before the scan, as if an earlier scan had found it.
    taken.take({3, 9});
    Handed handed;

    scanLinux(backend, taken, handed.handler());

    // The keyboard drops out by its vendor id and {3, 9} because it is already taken. The two
    // devices at address 5 are both handed on, since their buses differ.
    EXPECT_THAT(handed.keys, ElementsAre(UsbKey{1, 5}, UsbKey{2, 5}));
    // The keys come back in the order they were taken, not sorted: {3, 9} stands first.
    EXPECT_THAT(taken.keys(), ElementsAre(UsbKey{3, 9}, UsbKey{1, 5}, UsbKey{2, 5}));
    // The configuration is set before the active one is read, and the endpoints of that one are
    // then listed. In the last two steps 2 is the OUT address, 129 is 0x81, the IN address, and 5
    // is the device address; there are two such steps because the handler gets two endpoint
    // objects.
    EXPECT_THAT(first->steps, ElementsAre("open", "set 1", "active", "endpoints 0/0", "endpoint 2,129,5",
                                          "endpoint 2,129,5"));
    // A taken device is not even opened, so a scan does not disturb one that is in use.
    EXPECT_THAT(taken3->steps, IsEmpty());
    // The count includes the device already taken.
    EXPECT_THAT(messages(log, "INFO"),
                ElementsAre("Updating USB devices using Linux-specific method", "Detected 3 devices"));

    // Without this the check below would still see the keys of the first scan.
    handed.keys.clear();
    scanLinux(backend, taken, handed.handler());
    EXPECT_THAT(handed.keys, IsEmpty());
}

TEST(LinuxScan, AFailingDeviceIsLoggedAndGivenBackAndTheScanGoesOn) {
    CapturedLog log;
    FakeBackend backend;
    // A busy configuration does not count as a failure: this device is handed on and stays taken,
    // and no error is logged for it.
    backend.add({.address = 2, .setConfigurationError = LIBUSB_ERROR_BUSY});  // passed over
    backend.add({.address = 3, .endpoints = {0x01}});                         // no IN endpoint
    backend.add({.address = 4, .openError = LIBUSB_ERROR_NO_DEVICE});         // gone meanwhile
    auto later = backend.add({.address = 5});
    TakenUsbDevices taken;
    Handed handed;

    scanLinux(backend, taken, handed.handler());
    EXPECT_THAT(handed.keys, ElementsAre(UsbKey{1, 2}, UsbKey{1, 5}));
    // The failing ones are not taken: the next scan tries them again.
    EXPECT_THAT(taken.keys(), ElementsAre(UsbKey{1, 2}, UsbKey{1, 5}));
    // The device after the two failing ones was really opened, so a failure ends the work on one
    // device and not the scan.
    EXPECT_FALSE(later->steps.empty());
    EXPECT_THAT(messages(log, "ERROR"),
                ElementsAre("USB device 1/3 could not be set up: interface 0 has no IN endpoint",
                            "USB device 1/4 could not be set up: LIBUSB_ERROR_NO_DEVICE"));

    // A failure of the hand-over gives the key back as well.
    TakenUsbDevices second;
    FakeBackend one;
    one.add({.address = 2});
    // The device itself is set up without trouble here and only the handler throws, so the key has
    // to be given back even after the last step. scanWindows differs: there the key stays taken.
    scanLinux(one, second, [](auto&&...) { throw std::runtime_error("boom"); });
    EXPECT_FALSE(second.contains({1, 2}));
}

TEST(DefaultScan, ConfigurationFailuresByKind) {
    struct Case {
        const char* system;
        FakeUsbDevice device;
        bool taken;
        std::vector<std::string> steps;
        std::vector<std::string> errors;
        std::vector<std::string> infos;
    };
    // A kernel driver is detached on "darwin" but not on "freebsd", and LIBUSB_ERROR_BUSY is
    // passed over as in the Linux scan. LIBUSB_ERROR_ACCESS ends the work before any endpoint is
    // read and leaves the key free. A failed open is reported with the same text as a failed
    // configuration.
    const Case cases[] = {
        {"darwin", {.address = 7, .kernelDriver = true}, true,
         {"open", "detach", "set 1", "active", "endpoints 0/0", "endpoint 2,129,7", "endpoint 2,129,7"}, {},
         {"Detaching kernel driver from device 7"}},
        {"freebsd", {.address = 7, .kernelDriver = true}, true,
         {"open", "set 1", "active", "endpoints 0/0", "endpoint 2,129,7", "endpoint 2,129,7"}, {}, {}},
        {"darwin", {.address = 7, .setConfigurationError = LIBUSB_ERROR_BUSY}, true,
         {"open", "set 1", "active", "endpoints 0/0", "endpoint 2,129,7", "endpoint 2,129,7"}, {}, {}},
        {"darwin", {.address = 7, .setConfigurationError = LIBUSB_ERROR_ACCESS}, false, {"open", "set 1"},
         {"Error setting configuration for device 7: LIBUSB_ERROR_ACCESS"}, {}},
        {"darwin", {.address = 7, .openError = LIBUSB_ERROR_ACCESS}, false, {"open"},
         {"Error setting configuration for device 7: LIBUSB_ERROR_ACCESS"}, {}},
    };
    for (const auto& c : cases) {
        CapturedLog log;
        FakeBackend backend;
        auto device = backend.add(c.device);
        TakenUsbDevices taken;
        Handed handed;
        // The fourth argument decides the behaviour, while the last one only appears in the log
        // heading. That is why the "freebsd" row also logs "Darwin".
        scanDefault(&backend, taken, handed.handler(), c.system, "Darwin");
        EXPECT_EQ(taken.contains({1, 7}), c.taken) << c.system;
        EXPECT_EQ(device->steps, c.steps);
        EXPECT_EQ(messages(log, "ERROR"), c.errors);
        auto infos = messages(log, "INFO");
        // Has to stop the test when it fails, because front() and begin() + 1 below need at least
        // one line.
        ASSERT_FALSE(infos.empty());
        EXPECT_EQ(infos.front(), "Updating USB devices using default method for Darwin");
        // The first line is the heading checked above; only what follows it belongs to the case.
        EXPECT_EQ(std::vector<std::string>(infos.begin() + 1, infos.end()), c.infos);
    }
}

TEST(DefaultScan, WithoutAnyUsbLibraryNothingIsTaken) {
    CapturedLog log;
    FakeBackend backend;
    backend.add({});
    // The device is present but the backend cannot be reached, so nothing may be handed on.
    backend.unreachable = true;
    TakenUsbDevices taken;
    Handed handed;
    scanDefault(&backend, taken, handed.handler(), "darwin", "Darwin");
    scanDefault(nullptr, taken, handed.handler(), "darwin", "Darwin");
    // libusb that did not start: the scan ends, the caller goes on.
    UnavailableUsbBackend unavailable(LIBUSB_ERROR_OTHER, "Other error (LIBUSB_ERROR_OTHER)");
    scanLinux(unavailable, taken, handed.handler());
    scanDefault(&unavailable, taken, handed.handler(), "freebsd", "FreeBSD");
    EXPECT_THAT(handed.keys, IsEmpty());
    const std::string fatal =
        "FATAL: No USB backend could be found. Please ensure libusb is installed or properly bundled.";
    // One fatal line for each of the four scans: the unreachable backend, the null pointer, and
    // the unavailable backend through both the Linux and the default scan. None of them throws.
    EXPECT_THAT(messages(log, "ERROR"), ElementsAre(fatal, fatal, fatal, fatal));
}

TEST(BundledLibusb, LookedForBesideTheExecutable) {
    TempDir dir;
    CapturedLog log;
    const auto path = (dir.path() / "libusb-1.0.0.dylib").string();
    EXPECT_FALSE(findBundledLibusb(dir.path()));
    // An empty file counts as found, so the result says nothing about whether the library could be
    // loaded.
    dir.write("libusb-1.0.0.dylib", "");
    EXPECT_TRUE(findBundledLibusb(dir.path()));
    EXPECT_THAT(log.lines(), ElementsAre("INFO - macOS: Attempting to find libusb at " + path,
                                         "WARNING - macOS: Bundled libusb not found at " + path +
                                             ". Falling back to system default.",
                                         "INFO - macOS: Attempting to find libusb at " + path,
                                         "INFO - macOS: Bundled libusb found at " + path +
                                             ", but the libusb the gateway was built with is used"));
}

// The Windows library's device list, as GetDevicesList fills it.
UsbLibSecPtr libraryListing(std::vector<std::pair<int, int>> entries, int count, int result) {
    auto lib = std::make_shared<UsbLibSec>();
    // Captures by copy, because the function is called after libraryListing has returned and its
    // parameters are gone.
    lib->GetDevicesList = [=](int* table, unsigned capacity, int* out) {
        // The capacity passed is 127, yet one case below writes index 127, so the caller's table
        // needs room for at least 128 entries.
        EXPECT_EQ(capacity, 127u);
        for (const auto& [index, value] : entries) table[index] = value;
        *out = count;
        // The table and the count are filled in even when this reports a failure, so a caller has
        // to look at the result before using them.
        return result;
    };
    return lib;
}

TEST(WindowsDeviceList, NonzeroEntriesWhereverTheyStand) {
    struct Case {
        std::vector<std::pair<int, int>> entries;
        int count;
        int result;
        std::vector<unsigned> numbers;
        std::vector<std::string> errors;
    };
    // In the second row the count is 1 but two numbers come back, 11 from the start and 99 from
    // index 127: entries are found by being nonzero and not by the count. In the last row an entry
    // is present, but result 5 makes the call throw.
    const Case cases[] = {
        {{{0, 11}, {1, 12}}, 2, 0, {11, 12}, {}},
        {{{0, 11}, {127, 99}}, 1, 0, {11, 99}, {}},
        {{}, 0, 0, {}, {}},
        {{{0, 11}}, 1, 5, {}, {"Failed to get device count, error code: 5"}},
    };
    for (const auto& c : cases) {
        CapturedLog log;
        const auto lib = libraryListing(c.entries, c.count, c.result);
        if (c.result == 0) {
            EXPECT_EQ(windowsDeviceNumbers(*lib, "windows"), c.numbers);
        } else {
            // Caught by hand because the message is checked as well as the type.
            try {
                windowsDeviceNumbers(*lib, "windows");
                ADD_FAILURE() << "no failure";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Failed to get device list with code 5");
            }
        }
        // The count is logged as the library reported it, also when the call failed or the table
        // holds a different number of entries.
        EXPECT_THAT(messages(log, "INFO"), ElementsAre("Getting device count: " + std::to_string(c.count)));
        EXPECT_EQ(messages(log, "ERROR"), c.errors);
    }
}

TEST(WindowsScan, TakesNewNumbersAndLogsEveryFailure) {
    CapturedLog log;
    TakenUsbDevices taken;
    // Windows device numbers are stored under bus 0, so number 12 is already taken when the scan
    // starts.
    taken.take({0, 12});
    Handed handed;
    int calls = 0;
    const auto lib = libraryListing({{0, 11}, {1, 12}, {2, 13}}, 3, 0);
    // The scan gets a function that supplies the library instead of the library itself, so a
    // failure to load it arises inside the scan and can be logged there. Only the first hand-over
    // throws, which is that of number 11.
    scanWindows("windows", [&] { return lib; }, taken, handed.handler([&] {
                    if (++calls == 1) throw std::runtime_error("identification broke");
                }));
    // 11 is recorded although its hand-over threw, 12 is skipped as taken, and 13 shows that the
    // scan went on.
    EXPECT_THAT(handed.keys, ElementsAre(UsbKey{0, 11}, UsbKey{0, 13}));
    // A number whose hand-over failed stays taken.
    EXPECT_THAT(taken.keys(), ElementsAre(UsbKey{0, 12}, UsbKey{0, 11}, UsbKey{0, 13}));
    EXPECT_THAT(messages(log, "ERROR"), ElementsAre("Error initializing device 11: identification broke"));

    CapturedLog second;
    scanWindows("windows", [&] { return libraryListing({}, 0, 5); }, taken, handed.handler());
    // The return type is written out because a body that only throws would otherwise be deduced as
    // returning void.
    scanWindows("windows", []() -> UsbLibSecPtr { throw std::runtime_error("Error loading usb dll"); }, taken,
                handed.handler());
    scanWindows("linux", [&] { return lib; }, taken, handed.handler());
    EXPECT_THAT(messages(second, "ERROR"),
                ElementsAre("Failed to get device count, error code: 5",
                            "Error in Windows USB device update: Failed to get device list with code 5",
                            "Error in Windows USB device update: Error loading usb dll",
                            "Windows-specific USB device detection called on non-Windows platform"));
}

TEST(HotplugIds, FourHexDigitsAsTheEventSourcesWriteThem) {
    // The same on every system: libusb's callbacks, the rescan and the
    // simulator all write usbAttributes.
    const std::pair<UsbAttributes, std::pair<std::string, std::string>> cases[] = {
        {usbAttributes(0x0017, 0x0742, 1, 2), {"0017", "0742"}},
        {usbAttributes(0x046d, 0xc31c, 1, 3), {"046d", "c31c"}},
        {usbAttributes(0x0403, 0x6001, 1, 4), {"0403", "6001"}},
        {{{"ID_VENDOR_ID", "046D"}, {"ID_MODEL_ID", "C31C"}}, {"046d", "c31c"}},
    };
    // The ids are vendor first and model second, as text with leading zeros kept and letters in
    // lower case: "046D" becomes "046d". Whoever compares them as strings depends on that form.
    for (const auto& [info, ids] : cases) EXPECT_EQ(eventIds(info), ids) << ids.first;
    // Without ID_MODEL_ID there is no pair to return, so the lookup throws and no half-filled
    // result comes back.
    EXPECT_THROW(eventIds({{"ID_VENDOR_ID", "0017"}}), std::out_of_range);
}

TEST(LinuxDeviceId, AddressFromTheLastPartBusFromTheOneBefore) {
    EXPECT_EQ(parseLinuxDeviceId("/dev/bus/usb/001/005").address, 5);
    EXPECT_EQ(parseLinuxDeviceId("/dev/bus/usb/001/005").bus, 1);
    EXPECT_EQ(parseLinuxDeviceId("005").bus, std::nullopt);
    // The part before the last is "x", which is no number. The bus is then left empty, whereas a
    // last part that is no number makes the call throw.
    EXPECT_EQ(parseLinuxDeviceId("/devices/x/017").bus, std::nullopt);
    EXPECT_THROW(parseLinuxDeviceId("/dev/bus/usb/001/abc"), std::invalid_argument);
    // The trailing slash leaves an empty last part, which is refused like "abc".
    EXPECT_THROW(parseLinuxDeviceId("/dev/bus/usb/001/"), std::invalid_argument);
}

}  // namespace
}  // namespace quorral::test
