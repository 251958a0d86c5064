/*
 * Drives UnixEncpoint through a scripted transfer function, so no device is needed. A test queues
 * results in a FakeBulk, hands its transfer() to the endpoint, then checks the outcome as text and
 * the transfers that were recorded. The function keeps a pointer to its FakeBulk, so the FakeBulk
 * has to outlive the endpoint's use of it; the tests declare it first.
 */
#include "Device/UnixEncpoint.h"

#include "Device/scriptedEndPoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <cstring>
#include <deque>

namespace quorral {
namespace {

using test::outcome;

// Plays one libusb result per transfer and records what was asked.
class FakeBulk {
public:
    struct Result {
        int code;
        Bytes received;  // bytes the transfer delivers (IN) or reports as sent (OUT)
    };
    struct Call {
        unsigned char endpoint;
        int length;
        unsigned timeout;
        Bytes sent;
    };

    BulkTransfer transfer() {
        return [this](unsigned char endpoint, unsigned char* data, int length, int* transferred, unsigned timeout) {
            // Copied before the memcpy below overwrites the buffer. This has meaning for OUT only;
            // for IN it holds whatever the buffer contained before the transfer.
            calls.push_back({endpoint, length, timeout, Bytes(reinterpret_cast<char*>(data), std::size_t(length))});
            Result r = results.empty() ? Result{LIBUSB_SUCCESS, {}} : results.front();
            if (!results.empty()) results.pop_front();
            std::memcpy(data, r.received.data(), std::min<std::size_t>(r.received.size(), std::size_t(length)));
            *transferred = static_cast<int>(r.received.size());
            // The count is set whatever the code is, so a failed transfer can still deliver bytes:
            // {LIBUSB_ERROR_TIMEOUT, "#1,"} reports a time-out together with 3 bytes.
            return r.code;
        };
    }

    std::deque<Result> results;
    std::vector<Call> calls;
};

constexpr unsigned char OUT = 0x02;
constexpr unsigned char IN = 0x81;

TEST(UnixEncpoint, ReadRules) {
    struct Case {
        const char* name;
        std::vector<FakeBulk::Result> results;
        std::string expected;
        std::vector<unsigned> timeouts;
    };
    // Each entry in timeouts stands for one transfer, so the list also fixes the number of
    // attempts. Only a time-out without bytes leads to a second transfer: {500, 3000} is the
    // caller's 500 ms, then the retry.
    const std::vector<Case> cases = {
        {"one packet", {{LIBUSB_SUCCESS, "#1,N1;"}}, "reply #1,N1;", {500}},
        {"zero-length packet is an empty result", {{LIBUSB_SUCCESS, ""}}, "reply ", {500}},
        {"time-out, then data on the 3000 ms retry", {{LIBUSB_ERROR_TIMEOUT, ""}, {LIBUSB_SUCCESS, "#1;"}}, "reply #1;",
         {500, 3000}},
        {"time-out twice", {{LIBUSB_ERROR_TIMEOUT, ""}, {LIBUSB_ERROR_TIMEOUT, ""}}, "UsbError -7", {500, 3000}},
        {"gone at once: no retry", {{LIBUSB_ERROR_NO_DEVICE, ""}}, "Disconnected", {500}},
        {"gone during the retry: the plain libusb failure", {{LIBUSB_ERROR_TIMEOUT, ""}, {LIBUSB_ERROR_NO_DEVICE, ""}},
         "UsbError -4", {500, 3000}},
        {"other failure: no retry", {{LIBUSB_ERROR_PIPE, ""}}, "UsbError -9", {500}},
        {"time-out after part of a packet keeps those bytes", {{LIBUSB_ERROR_TIMEOUT, "#1,"}}, "reply #1,", {500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBulk bulk;
        bulk.results.assign(c.results.begin(), c.results.end());
        UnixEncpoint ep(bulk.transfer(), OUT, IN, 9);

        // The caller asks for 4096 bytes, yet each transfer below must ask for 64.
        EXPECT_EQ(outcome([&] { return ep.read(4096, 500); }), c.expected);

        std::vector<unsigned> timeouts;
        for (const auto& call : bulk.calls) {
            EXPECT_EQ(call.endpoint, IN);
            EXPECT_EQ(call.length, 64);
            timeouts.push_back(call.timeout);
        }
        EXPECT_EQ(timeouts, c.timeouts);
    }
}

TEST(UnixEncpoint, WriteRules) {
    struct Case {
        const char* name;
        int code;
        std::string expected;
    };
    const Case cases[] = {
        {"sent", LIBUSB_SUCCESS, "reply "},
        {"gone", LIBUSB_ERROR_NO_DEVICE, "Disconnected"},
        {"time-out: no second attempt", LIBUSB_ERROR_TIMEOUT, "UsbError -7"},
        {"other failure", LIBUSB_ERROR_IO, "UsbError -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBulk bulk;
        // The only queued result. A second attempt would get the default success and turn the
        // expected "UsbError -7" into "reply ". The reported count is 0 here, even in the "sent"
        // case, which must still succeed.
        bulk.results.push_back({c.code, ""});
        UnixEncpoint ep(bulk.transfer(), OUT, IN);

        EXPECT_EQ(outcome([&] { ep.write("#1,N?;", 5000); return std::string(); }), c.expected);

        ASSERT_EQ(bulk.calls.size(), 1u);
        EXPECT_EQ(bulk.calls[0].endpoint, OUT);
        EXPECT_EQ(bulk.calls[0].sent, "#1,N?;");
        EXPECT_EQ(bulk.calls[0].timeout, 1000u);  // whatever the caller asks
    }
}

TEST(UnixEncpoint, UsbErrorNamesTheLibusbFailure) {
    FakeBulk bulk;
    bulk.results.push_back({LIBUSB_ERROR_PIPE, ""});
    UnixEncpoint ep(bulk.transfer(), OUT, IN, 3);
    EXPECT_EQ(ep.address(), 3);
    try {
        (void)ep.read(64, 100);
        // Reached only if read() returns instead of throwing.
        FAIL();
    } catch (const UsbError& e) {
        EXPECT_EQ(e.code(), LIBUSB_ERROR_PIPE);
        EXPECT_THAT(e.what(), ::testing::HasSubstr("LIBUSB_ERROR_PIPE"));
    }
}

}  // namespace
}  // namespace quorral
