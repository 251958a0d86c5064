/*
 * Tests the Windows side from the library table up: WindowsUSBLibSecDevice on its own, then
 * WindowsUSBEndpoint in front of it, then a whole UsbConnection over two such endpoints.
 * FakeLibrary stands in for the library, playing queued codes and recording the data calls. Its
 * functions keep a pointer to it, so it has to outlive the calls made through the device; each
 * test declares it before the device.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "Device/UsbConnection.h"
#include "Device/WindowsUSBEndpoint.h"
#include "Device/WindowsUSBLibSecDevice.h"
#include "Device/scriptedEndPoint.h"
#include "testSupport.h"

namespace quorral {
namespace {

using test::CapturedLog;
using test::outcome;
using ::testing::ElementsAre;

// A library table that plays results: each data call takes the next result
// code (0 when none are left) and each GetExtendedError the next code.
struct FakeLibrary {
    // One WriteData or ReadData call. Writes record a timeout of 0, since WriteData takes none,
    // and reads leave `sent` empty.
    struct DataCall {
        Bytes sent;
        int size;
        int timeout;
        int deviceNumber;
    };

    UsbLibSecPtr table() {
        auto lib = std::make_shared<UsbLibSec>();
        lib->WriteData = [this](const unsigned char* data, int length, int deviceNumber) {
            calls.push_back({Bytes(reinterpret_cast<const char*>(data), std::size_t(length)), length, 0, deviceNumber});
            return next(results);
        };
        lib->ReadData = [this](unsigned char* buffer, int size, int* count, int timeout, int deviceNumber) {
            calls.push_back({{}, size, timeout, deviceNumber});
            if (checkZeroed)
                bufferWasZeroed = std::all_of(buffer, buffer + size, [](unsigned char b) { return b == 0; });
            const int rc = next(results);
            // On failure the buffer and the count stay untouched.
            if (rc == 0) {
                // There is no check against `size`, so `delivered` has to fit the buffer offered.
                // It is not used up either: each successful read returns the same bytes until the
                // test changes it.
                std::memcpy(buffer, delivered.data(), delivered.size());
                *count = static_cast<int>(delivered.size());
            }
            return rc;
        };
        // Takes from its own queue, so a case needs one `extended` code for each failed data call
        // whose extended error is asked for; after that it gets 0.
        lib->GetExtendedError = [this] { return next(extended); };
        return lib;
    }
    static int next(std::deque<int>& codes) {
        if (codes.empty()) return 0;
        const int c = codes.front();
        codes.pop_front();
        return c;
    }

    std::deque<int> results;
    std::deque<int> extended;
    Bytes delivered;
    std::vector<DataCall> calls;
    bool checkZeroed = false;  // a walk over the whole 32 MiB buffer
    bool bufferWasZeroed = false;
};

struct FailureCase {
    const char* name;
    std::deque<int> results;
    std::deque<int> extended;
    std::string expected;  // the outcome text, with "%s" for "Write" or "Read"
    std::size_t dataCalls;
    std::vector<std::string> logLines;
};

// Replaces the first "%s" only; a text without one, such as "Disconnected", comes back unchanged.
std::string fill(std::string text, const std::string& op) {
    if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, op);
    return text;
}

TEST(WindowsUSBLibSecDevice, FailureRulesOfWriteAndRead) {
    // A first failure is retried once unless its extended code is -1004, which gives Disconnected
    // at either attempt. With two failures the exception carries the second return code, 6, while
    // the log line carries the second extended code, -8.
    const std::vector<FailureCase> cases = {
        {"first call succeeds", {0}, {}, "ok", 1, {}},
        {"device gone: no second call, no line", {5}, {-1004}, "Disconnected", 1, {}},
        {"one failure, then success: nothing logged", {5, 0}, {-3}, "ok", 2, {}},
        {"two failures",
         {5, 6},
         {-3, -8},
         "error %s failed with error code: 6",
         2,
         {"ERROR - %s failed with error code: -8 on dev number 3"}},
        {"gone at the second failure", {5, 6}, {-3, -1004}, "Disconnected", 2, {}},
    };
    // Write and Read must follow the same rules, so each case runs once for each.
    for (const std::string op : {"Write", "Read"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(op + ": " + c.name);
            CapturedLog log;
            FakeLibrary fake;
            fake.results = c.results;
            fake.extended = c.extended;
            fake.delivered = "#1,U742;";
            WindowsUSBLibSecDevice device(fake.table(), 3);

            const std::string result = outcome([&] {
                if (op == "Write") return device.write("#1,U?;") == 6 ? std::string("ok") : std::string("bad count");
                return device.read() == "#1,U742;" ? std::string("ok") : std::string("bad bytes");
            });

            // outcome() puts "reply " before a returned text, hence "reply ok"; failure texts are
            // compared with the operation's name filled in.
            EXPECT_EQ(result, c.expected == "ok" ? "reply ok" : fill(c.expected, op));
            EXPECT_EQ(fake.calls.size(), c.dataCalls);
            std::vector<std::string> expectedLines;
            for (const auto& l : c.logLines) expectedLines.push_back(fill(l, op));
            EXPECT_EQ(log.lines(), expectedLines);
        }
    }
}

TEST(WindowsUSBLibSecDevice, WriteHandsTheLibraryAllBytesAndTheDeviceNumber) {
    FakeLibrary fake;
    WindowsUSBLibSecDevice device(fake.table(), 4);
    EXPECT_EQ(device.address(), 4);
    EXPECT_EQ(device.write("#1,U?;", 123), 6u);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].sent, "#1,U?;");
    EXPECT_EQ(fake.calls[0].size, 6);
    EXPECT_EQ(fake.calls[0].deviceNumber, 4);
}

TEST(WindowsUSBLibSecDevice, ReadOffersTheWholeBufferAndReturnsTheCountedBytes) {
    FakeLibrary fake;
    WindowsUSBLibSecDevice device(fake.table(), 2);
    EXPECT_EQ(device.bufferSize(), 33554432);

    fake.delivered = std::string(100, 'z');
    fake.checkZeroed = true;
    EXPECT_EQ(device.read(4096, 750), std::string(100, 'z'));
    ASSERT_EQ(fake.calls.size(), 1u);
    // The 4096 passed to read() does not limit the call: the library is offered all 33554432
    // bytes, while the timeout is passed on as given.
    EXPECT_EQ(fake.calls[0].size, 33554432);
    EXPECT_EQ(fake.calls[0].timeout, 750);
    EXPECT_EQ(fake.calls[0].deviceNumber, 2);
    EXPECT_TRUE(fake.bufferWasZeroed);

    // A count of 0 after a read of 100 bytes must give an empty result, with none of the earlier
    // 'z' bytes showing through.
    fake.delivered.clear();
    EXPECT_EQ(device.read(4096, 750), "");
}

TEST(WindowsUSBEndpoint, ForwardsToTheDeviceAndReportsItsBufferSize) {
    FakeLibrary fake;
    auto device = std::make_shared<WindowsUSBLibSecDevice>(fake.table(), 1);
    WindowsUSBEndpoint out(device, true);
    // An explicit size replaces the one taken from the device.
    WindowsUSBEndpoint small(device, false, 4096);
    EXPECT_EQ(out.get_buffer_size(), 33554432);
    EXPECT_EQ(small.get_buffer_size(), 4096);

    fake.results = {5};
    fake.extended = {-1004};
    EXPECT_EQ(outcome([&] {
                  out.write("#1;");
                  return std::string();
              }),
              "Disconnected");
}

TEST(WindowsUSBEndpoint, UsbLinkOverTheLibrarySendsACommandInOnePiece) {
    CapturedLog log;
    FakeLibrary fake;
    auto device = std::make_shared<WindowsUSBLibSecDevice>(fake.table(), 1);
    auto dev = std::make_shared<UsbDeviceRef>(UsbDeviceRef{device->address(), device});
    UsbConnection link(dev, std::make_shared<WindowsUSBEndpoint>(device, true),
                       std::make_shared<WindowsUSBEndpoint>(device, false));
    EXPECT_EQ(link.bufferSize(), 33554432);
    EXPECT_EQ(link.dev()->address, 1);

    // Drops the calls made while the link was constructed, so the count below covers the exchange
    // only.
    fake.calls.clear();
    // Set only after the link exists: the fake returns these bytes on every read, so the
    // constructor's draining would never see an empty one and would not end.
    fake.delivered = "#1,N" + std::string(200, '7') + ";";
    const std::string command = "#1," + std::string(200, 'N') + ";";
    EXPECT_EQ(link.read_singleStr(command), fake.delivered);
    // One write and one read. The command is 204 bytes, which pieces of 64 would have split into
    // four writes.
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[0].sent, command);
}

}  // namespace
}  // namespace quorral
