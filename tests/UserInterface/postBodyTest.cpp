/*
 * Checks how a POST body becomes a JSON command and which address counts as the client's. A body
 * is either JSON itself or a form whose payload fields are searched in order; failures come out as
 * exceptions. The client address is worked out from the peer address, a header value and a proof
 * string that must equal the one forwardProof returns.
 */
#include "UserInterface/postBody.h"

#include "UserInterface/forwardProof.h"

#include <gtest/gtest.h>

#include <regex>

using namespace quorral;

TEST(PostBody, TheCommandIsTheJsonBodyOrTheFirstNonEmptyPayloadField) {
    const struct {
        const char* body;
        // Null marks a body that must throw.
        const char* command;
    } cases[] = {
        {R"({"Request": "getStatus"})", R"({"Request": "getStatus"})"},
        {"[1]", "[1]"},  // any JSON document; the envelope decides
        {"payload=%7B%22Request%22%3A%22x%22%7D", R"({"Request": "x"})"},
        {"a=1&payload={\"Request\":\"a+b\"}&payload={}", R"({"Request": "a b"})"},
        {"payload=&payload=%5B2%5D", "[2]"},
        {"junk&payload=%7B%22k%22%3A%22caf%C3%A9%22%7D", R"({"k": "café"})"},
        {"payload=%22%FF%22", "\"\xef\xbf\xbd\""},
        {"payload=%zz1", nullptr},
    };
    for (const auto& c : cases) {
        if (c.command) {
            // Compares parsed values, so spacing does not matter. In the fourth case the first
            // payload wins over the later {} and its plus sign decodes to a space.
            EXPECT_EQ(commandFromPostBody(c.body), Json::parse(c.command)) << c.body;
        } else {
            EXPECT_ANY_THROW(commandFromPostBody(c.body)) << c.body;
        }
    }
}

TEST(PostBody, BodiesWithoutACommandFail) {
    const struct {
        std::string body;
        const char* message;
    } cases[] = {
        {"", "No payload received"},
        {"payload=", "No payload received"},
        {"other=%7B%7D", "No payload received"},
        {std::string("{\"Request\": \"\xff\"}"), "The body is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        try {
            commandFromPostBody(c.body);
            // Reached only when nothing was thrown; an exception of another type leaves the loop
            // and fails the test as well.
            ADD_FAILURE() << "no failure for " << c.body;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.body;
        }
    }
}

TEST(PostBody, XRealIpNamesTheClientOnlyForTheWebUisForwardFromLoopback) {
    const std::string secret = forwardProof();
    std::string otherSecret = secret;
    // Changes just the last character, so the proof keeps its length and stays hexadecimal: a
    // final 0 becomes 1, anything else becomes 0.
    otherSecret.back() = otherSecret.back() == '0' ? '1' : '0';
    const struct {
        const char* peer;
        const char* header;
        std::string proof;
        // The header's address where it is believed, otherwise the peer's own, as also when the
        // header is empty.
        const char* client;
    } cases[] = {
        {"127.0.0.1", "192.168.1.20", secret, "192.168.1.20"},
        {"127.0.0.1", "", secret, "127.0.0.1"},
        {"10.0.0.7", "127.0.0.1", secret, "10.0.0.7"},
        {"127.0.0.2", "192.168.5.4", secret, "127.0.0.2"},
        // A local process that names an address by itself is not believed.
        {"127.0.0.1", "192.168.5.4", "", "127.0.0.1"},
        {"127.0.0.1", "192.168.5.4", otherSecret, "127.0.0.1"},
        {"127.0.0.1", "192.168.5.4", secret.substr(0, 63), "127.0.0.1"},
        {"127.0.0.1", "192.168.5.4", secret + "0", "127.0.0.1"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(clientAddress(c.peer, c.header, c.proof), c.client) << "case " << i;
    }
    // The cases with 63 and 65 characters rely on this length of 64.
    EXPECT_TRUE(std::regex_match(secret, std::regex("^[0-9a-f]{64}$")));
    EXPECT_EQ(forwardProof(), secret);  // one secret for the whole run
}
