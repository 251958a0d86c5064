#include "UserInterface/webui/publicAddress.h"

#include "testSupport.h"

#include <gtest/gtest.h>

namespace quorral {
namespace {

TEST(PublicAddress, OnlyAnIpAddressIsShown) {
    EXPECT_EQ(validIpAddress("203.0.113.9\n"), "203.0.113.9");
    EXPECT_EQ(validIpAddress(" 2001:db8::1 "), "2001:db8::1");
    for (const char* body : {"", "\n", "<script>x</script>", "203.0.113", "203.0.113.9 extra", "not an ip"}) {
        EXPECT_FALSE(validIpAddress(body)) << body;
    }
}

TEST(PublicAddress, AFailedLookupIsLoggedAndGivesNone) {
    test::CapturedLog log;
    EXPECT_FALSE(lookupPublicAddress("http://127.0.0.1:9/", std::chrono::milliseconds(2000)));
    EXPECT_TRUE(log.contains("ERROR - Error getting IP"));
}

}  // namespace
}  // namespace quorral
