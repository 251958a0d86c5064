/*
 * Checks how a folder's owner, group and mode select the account of an installation, and how a
 * root process then turns into such an account. The first part runs against an in-memory user
 * database, so it doesn't depend on the machine's real accounts. The second part changes real
 * process credentials, which can't be undone, so it runs in a forked child that reports back
 * through its exit status.
 */
#include "common/installationUser.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

using namespace quorral;

namespace {

// A user database: root, the service user "quorral" with its own group, a
// user whose name is a group's that is not its primary group, and groups.
AccountLookup fakeAccounts() {
    // The lookup functions capture nothing and outlive this call, so the maps they read have to be
    // static.
    static const std::map<unsigned, Account> users = {
        {0, {0, 0, "root", "/root"}},
        {999, {999, 999, "quorral", "/var/lib/quorral"}},
        {1000, {1000, 1000, "ann", "/home/ann"}},
        {1001, {1001, 100, "staff", "/home/staff"}},
    };
    static const std::map<unsigned, std::string> groups = {
        {0, "root"}, {100, "users"}, {999, "quorral"}, {1000, "ann"}, {50, "staff"}, {46, "plugdev"}};
    AccountLookup lookup;
    lookup.byUid = [](unsigned uid) -> std::optional<Account> {
        const auto it = users.find(uid);
        return it == users.end() ? std::nullopt : std::optional<Account>(it->second);
    };
    lookup.byName = [](const std::string& name) -> std::optional<Account> {
        for (const auto& [uid, account] : users) {
            if (account.name == name) return account;
        }
        return std::nullopt;
    };
    lookup.groupName = [](unsigned gid) -> std::optional<std::string> {
        const auto it = groups.find(gid);
        return it == groups.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    return lookup;
}

}  // namespace

TEST(InstallationUser, TheFolderDecidesWhoseInstallationItIs) {
    // A folder owned by another user than root belongs to that user. For root's folders the group
    // counts, if it may write and a user of its name has it as primary group. Mode 041770 with
    // group 999 leads to user quorral, whose gid is 999; group 50 is staff, but user staff has gid
    // 100, so nobody is chosen.
    const struct {
        FolderOwnership folder;
        std::optional<unsigned> user;
        const char* what;
    } cases[] = {
        {{1000, 1000, 040755}, 1000, "a developer's build folder"},
        {{999, 999, 040750}, 999, "a folder given to the service user"},
        {{4321, 4321, 040755}, 4321, "an owner without an entry"},
        {{0, 999, 041770}, 999, "the box: root's, the service group's, sticky"},
        {{0, 999, 040750}, std::nullopt, "root's, the group may only read"},
        {{0, 0, 040775}, std::nullopt, "root's and root's group"},
        {{0, 46, 040775}, std::nullopt, "a group without a user of its name"},
        {{0, 50, 040775}, std::nullopt, "a user of the group's name whose own group it is not"},
        {{0, 4321, 040775}, std::nullopt, "a group without an entry"},
    };
    for (const auto& c : cases) {
        const auto owner = installationOwner(c.folder, fakeAccounts());
        // Ends the test on a mismatch, so c.user is known to hold a value wherever owner does.
        ASSERT_EQ(owner.has_value(), c.user.has_value()) << c.what;
        if (owner) {
            EXPECT_EQ(owner->uid, *c.user) << c.what;
        }
    }
    // Uid 4321 has no entry to take a group from, so the folder's own gid 77 has to be kept, and
    // the description falls back to the bare number.
    const auto unnamed = installationOwner({4321, 77, 040755}, fakeAccounts());
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->gid, 77u);
    EXPECT_EQ(describeAccount(*unnamed), "uid 4321");
    EXPECT_EQ(describeAccount({999, 999, "quorral", ""}), "quorral (uid 999)");
}

namespace {

// The value of a "Name:\t…" line of /proc/self/status.
std::string statusLine(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The prefix must match at the start of the line; the 2 skips the colon and the tab.
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
    }
    return "";
}

}  // namespace

TEST(InstallationUser, RootBecomesTheUserAndKeepsOnlyTheRightToLowPorts) {
    std::ifstream map("/proc/self/uid_map");
    std::string inside, outside, count;
    map >> inside >> outside >> count;
    // The initial user namespace maps the full range of 4294967295 ids. In a container with a
    // smaller map, root may be unable to switch to uid 65534.
    if (::geteuid() != 0 || count != "4294967295") GTEST_SKIP() << "needs the real root";
    // In a child: the switch is for good.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A gtest failure recorded in the child would never reach the parent. Each check therefore
        // owns one bit of the exit status, whose eight bits are just enough for the eight checks;
        // an exit status of 10, say, means 2 + 8, the group and CapEff.
        int failed = 0;
        try {
            becomeAccount({65534, 65534, "nobody", "/nonexistent"});
        } catch (...) {
            ::_exit(100);
        }
        uid_t r, e, s;
        ::getresuid(&r, &e, &s);
        failed |= (r != 65534 || e != 65534 || s != 65534) ? 1 : 0;
        failed |= ::getegid() != 65534 ? 2 : 0;
        failed |= std::string(std::getenv("HOME")) != "/nonexistent" || std::string(std::getenv("USER")) != "nobody" ? 4 : 0;
        // CAP_NET_BIND_SERVICE is bit 10: effective, permitted and ambient.
        failed |= statusLine("CapEff") != "0000000000000400" ? 8 : 0;
        failed |= statusLine("CapPrm") != "0000000000000400" ? 16 : 0;
        failed |= statusLine("CapAmb") != "0000000000000400" ? 32 : 0;
        // With real, effective and saved uid changed and no CAP_SETUID left, the way back to root
        // has to be closed.
        failed |= ::setuid(0) == 0 ? 64 : 0;
        failed |= ::prctl(PR_GET_DUMPABLE) != 1 ? 128 : 0;  // its /proc entries are the user's
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
