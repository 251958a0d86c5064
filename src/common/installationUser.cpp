#include "common/installationUser.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace quorral {

namespace {

constexpr std::size_t lookupBufferBytes = 16384;

std::optional<Account> accountOf(const passwd* entry) {
    if (entry == nullptr) return std::nullopt;
    return Account{static_cast<unsigned>(entry->pw_uid), static_cast<unsigned>(entry->pw_gid), entry->pw_name,
                   entry->pw_dir != nullptr ? entry->pw_dir : ""};
}

[[noreturn]] void fail(const char* step) { throw std::system_error(errno, std::generic_category(), step); }

// Keeps CAP_NET_BIND_SERVICE, and only it, in this thread's effective,
// permitted and inheritable sets and raises it as ambient, so that it
// passes to the programs started from here. False when the system refuses.
bool keepLowPortRight() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    const unsigned bit = 1u << CAP_NET_BIND_SERVICE;  // in the first word
    data[0].effective = data[0].permitted = data[0].inheritable = bit;
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) == 0;
}

}  // namespace

AccountLookup AccountLookup::system() {
    AccountLookup lookup;
    lookup.byUid = [](unsigned uid) -> std::optional<Account> {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(lookupBufferBytes);
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
        return accountOf(found);
    };
    lookup.byName = [](const std::string& name) -> std::optional<Account> {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(lookupBufferBytes);
        if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
        return accountOf(found);
    };
    lookup.groupName = [](unsigned gid) -> std::optional<std::string> {
        group entry{};
        group* found = nullptr;
        std::vector<char> buffer(lookupBufferBytes);
        if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
            return std::nullopt;
        }
        return std::string(found->gr_name);
    };
    return lookup;
}

std::optional<Account> installationOwner(const FolderOwnership& folder, const AccountLookup& lookup) {
    if (folder.uid != 0) {
        if (auto owner = lookup.byUid(folder.uid)) return owner;
        return Account{folder.uid, folder.gid, "", ""};
    }
    if (folder.gid == 0 || (folder.mode & S_IWGRP) == 0) return std::nullopt;
    const auto groupName = lookup.groupName(folder.gid);
    if (!groupName) return std::nullopt;
    auto user = lookup.byName(*groupName);
    if (!user || user->uid == 0 || user->gid != folder.gid) return std::nullopt;
    return user;
}

std::vector<unsigned> groupsOf(unsigned uid, unsigned gid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(lookupBufferBytes);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {gid};
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return {gid};
    }
    groups.resize(static_cast<std::size_t>(count));
    return {groups.begin(), groups.end()};
}

void becomeAccount(const Account& account) {
    const auto groupList = groupsOf(account.uid, account.gid);
    const std::vector<gid_t> groups(groupList.begin(), groupList.end());
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) fail("keep capabilities");
    if (::setgroups(groups.size(), groups.data()) != 0) fail("setgroups");
    if (::setresgid(account.gid, account.gid, account.gid) != 0) fail("setresgid");
    if (::setresuid(account.uid, account.uid, account.uid) != 0) fail("setresuid");
    // Without the right (a container that withholds it) the web UI takes a
    // port from 3000 on, as it does when its port is taken.
    (void)keepLowPortRight();
    ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    // A change of user marks the process undumpable, which hides its /proc
    // entries from the user itself (and so from the restart helper). Nothing
    // has been read as root yet: it is that user's process like any other.
    if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) fail("dumpable");
    if (!account.home.empty()) ::setenv("HOME", account.home.c_str(), 1);
    if (!account.name.empty()) {
        ::setenv("USER", account.name.c_str(), 1);
        ::setenv("LOGNAME", account.name.c_str(), 1);
    }
}

std::string describeAccount(const Account& account) {
    const std::string id = "uid " + std::to_string(account.uid);
    return account.name.empty() ? id : account.name + " (" + id + ")";
}

}  // namespace quorral
