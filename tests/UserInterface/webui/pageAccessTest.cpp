/*
 * Checks two decisions as tables: which client type an address gets, and which pages that type may
 * see under the token and login settings. The types in the first table are the inputs of the
 * second, where the type told to the page can differ from the one passed in.
 */
#include "UserInterface/webui/pageAccess.h"

#include <gtest/gtest.h>

namespace quorral {
namespace {

TEST(PageAccess, ClientTypeByAddress) {
    const struct {
        const char* peer;
        const char* type;
    } cases[] = {{"127.0.0.1", "local"},     {"127.0.1.1", "local"},       {"192.168.5.1", "local"},
                 {"10.0.0.7", "local"},      {"192.168.5.20", "hotspot"},  {"192.168.50.3", "remote"},
                 {"127.0.0.2", "remote"},    {"8.8.8.8", "remote"}};
    for (const auto& c : cases) EXPECT_EQ(clientTypeOf(c.peer, "10.0.0.7"), c.type) << c.peer;
}

TEST(PageAccess, MainAndFilesPageByClientTokenAndSettings) {
    // clientType, alwaysToken, tokenValid, disabledExternalLogin -> main shown, type told, files shown
    const struct {
        const char* client;
        bool alwaysToken, token, disabled;
        bool main;
        const char* told;
        bool files;
    } cases[] = {
        {"local", false, false, false, true, "local", true},
        {"local", true, false, false, false, "local", false},
        {"local", true, false, true, true, "local", false},
        {"hotspot", false, false, false, true, "hotspot", false},
        {"remote", false, false, false, false, "remote", false},
        {"remote", true, true, false, true, "remote", true},
        {"remote", true, false, true, true, "hotspot", false},
        {"remote", true, true, true, true, "remote", true},
    };
    for (const auto& c : cases) {
        const PageAccess access{c.alwaysToken, c.token, c.disabled};
        // A remote client with alwaysToken and disabled set but no valid token sees the main page
        // and is told hotspot; with a valid token it is told remote and gets the files page too.
        const auto choice = mainPageChoice(c.client, access);
        EXPECT_EQ(choice.showMain, c.main) << c.client << c.alwaysToken << c.token << c.disabled;
        EXPECT_EQ(choice.clientType, c.told) << c.client << c.alwaysToken << c.token << c.disabled;
        EXPECT_EQ(filesPageAllowed(c.client, access), c.files) << c.client << c.alwaysToken << c.token;
    }
}

}  // namespace
}  // namespace quorral
