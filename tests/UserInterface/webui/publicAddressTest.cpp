/*
 * Checks that the lookup of the public address accepts nothing but an IP address and gives none
 * when it fails or is not to be made. The captured log tells these last two apart: a failure
 * leaves an error line, an empty service leaves no line at all.
 */
#include "UserInterface/webui/publicAddress.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorral {
namespace {

TEST(PublicAddress, OnlyAnIpAddressIsShown) {
    EXPECT_EQ(validIpAddress("203.0.113.9\n"), "203.0.113.9");
    EXPECT_EQ(validIpAddress(" 2001:db8::1 "), "2001:db8::1");
    // White space around an address is dropped, but text after it or a missing fourth number makes
    // the whole body invalid.
    for (const char* body : {"", "\n", "<script>x</script>", "203.0.113", "203.0.113.9 extra", "not an ip"}) {
        EXPECT_FALSE(validIpAddress(body)) << body;
    }
}

TEST(PublicAddress, AFailedLookupIsLoggedAndGivesNone) {
    test::CapturedLog log;
    EXPECT_FALSE(lookupPublicAddress("https://127.0.0.1:9/", std::chrono::milliseconds(2000)));
    EXPECT_TRUE(log.contains("ERROR - Error getting IP"));
}

TEST(PublicAddress, OnlyHttpsIsAskedAndAnEmptyServiceIsNotAskedAtAll) {
    // A plain HTTP listener that nobody may reach.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The port was left at 0 for bind(), so the system picked a free one; this call writes it into
    // address for the URL.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    {
        test::CapturedLog log;
        EXPECT_FALSE(lookupPublicAddress(url, std::chrono::milliseconds(2000)));
        EXPECT_TRUE(log.contains("ERROR - Error getting IP"));
    }
    {
        test::CapturedLog log;
        EXPECT_FALSE(lookupPublicAddress("", std::chrono::milliseconds(2000)));
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);  // never connected to
    ::close(listener);
}

}  // namespace
}  // namespace quorral
