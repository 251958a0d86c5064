#pragma once
// Whose installation a data folder is, and how root takes on that user.
//
// A gateway started as root in another user's installation (by hand, in the
// installed folder) works as that user, so that what it creates there (the
// logs, buffer.db, database.db, afd/) stays that user's and the service,
// which runs as that user, starts again afterwards. The folder alone
// decides, before anything in it is opened:
// - a folder whose owner is not root is its owner's;
// - a root's folder that a group other than root's may write to (an
//   installed /opt/quorral, root:quorral with mode 1770) belongs to the user
//   who bears the group's name and has it as primary group (the service
//   user that `useradd --user-group` made);
// - any other folder is root's, and root stays root.
// The switch keeps one right of root, listening on ports below 1024 (the web
// UI on 80 or 443), as the service unit grants it; it is kept across the
// programs the gateway starts (the restart helper and the gateway again).
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorral {

struct Account {
    unsigned uid = 0;
    unsigned gid = 0;          // primary group
    std::string name;          // empty for a user id without an entry
    std::string home;          // empty when not known
};

// The user and group database; tests put fakes in its place.
struct AccountLookup {
    std::function<std::optional<Account>(unsigned uid)> byUid;
    std::function<std::optional<Account>(const std::string& name)> byName;
    std::function<std::optional<std::string>(unsigned gid)> groupName;

    static AccountLookup system();
};

// Owner, group and mode bits of a folder.
struct FolderOwnership {
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned mode = 0;
};

// The user whose installation the folder is; none when it is root's.
std::optional<Account> installationOwner(const FolderOwnership& folder, const AccountLookup& lookup);

// The user's groups: its primary group and those it is a member of.
std::vector<unsigned> groupsOf(unsigned uid, unsigned gid);

// Makes this process (as yet with one thread) that user: groups, group,
// user, keeping the right to listen on low ports, and HOME, USER and
// LOGNAME of that user. Throws std::system_error when a step fails.
void becomeAccount(const Account& account);

// "name (uid N)", or "uid N" for a user without an entry.
std::string describeAccount(const Account& account);

}  // namespace quorral
