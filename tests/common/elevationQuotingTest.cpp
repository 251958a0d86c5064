/*
 * Tests how an updater is started with raised rights: the quoting of its arguments for the shell,
 * AppleScript and Windows, the checks on the updater file and its folder, and the start itself.
 * The start is tried against stub sudo scripts placed first on PATH, and as root with no helper to
 * be found. The tests that change PATH put it back, since it belongs to the whole process.
 */
#include "updates/elevatedStart.h"
#include "common/elevationQuoting.h"
#include "updates/updaterFile.h"

#include "dispatch/passwordHelper.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

using namespace quorral;
using quorral::test::CapturedLog;
using quorral::test::TempDir;
using quorral::test::readFile;
namespace fs = std::filesystem;

TEST(ElevationQuoting, PathsCannotLeaveTheirStrings) {
    EXPECT_EQ(posixShellWord("/Applications/Quorral.app"), "/Applications/Quorral.app");
    EXPECT_EQ(posixShellWord(""), "''");
    EXPECT_EQ(posixShellWord("/Users/a b/x"), "'/Users/a b/x'");
    // A single quote cannot be escaped inside single quotes, so the word is closed, the quote
    // added in double quotes, and the word opened again.
    EXPECT_EQ(posixShellWord("it's"), "'it'\"'\"'s'");
    // A quote or backslash in a path stays inside the AppleScript string.
    EXPECT_EQ(adminShellScript({"/U/x\"y/updater", "/b\\c"}),
              "do shell script \"'/U/x\\\"y/updater' '/b\\\\c'\" with administrator privileges");

    const std::pair<std::string, std::string> windows[] = {
        {"C:\\Program Files\\Quorral", "\"C:\\Program Files\\Quorral\""},
        {"C:\\Quorral", "C:\\Quorral"},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"C:\\dir with\\", "\"C:\\dir with\\\\\""},
    };
    // Backslashes are doubled only in front of a quote. In the last row the final one would
    // otherwise escape the closing quote and draw the next argument into this one.
    for (const auto& [arg, expected] : windows) EXPECT_EQ(windowsArgument(arg), expected) << arg;
    EXPECT_EQ(windowsParameters({"C:\\a b", "x"}), "\"C:\\a b\" x");
}

TEST(UpdaterFile, OnlyTheCheckedUpdaterOfAPrivateFolderPasses) {
    TempDir dir;
    const auto folder = dir / "update";
    makePrivateFolder(folder);
    const std::string good = "#!/bin/sh\necho good\n";
    dir.write("update/updater", good);
    fs::permissions(folder / "updater", fs::perms(0755));
    checkPrivateFolder(folder);
    checkUpdater(folder / "updater", PasswordHelper::digest(good));
    try {
        checkUpdater(folder / "updater", std::string(64, '0'));
        ADD_FAILURE() << "a wrong digest passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error checking checksum");
    }
    // Only the last character is replaced, so the comparison has to reach the end of the digest.
    EXPECT_THROW(checkUpdater(folder / "updater", PasswordHelper::digest(good).substr(0, 63) + "A"),
                 std::runtime_error);

    // An updater that another user may change, or a link, is refused.
    fs::permissions(folder / "updater", fs::perms(0775));
    EXPECT_THROW(checkUpdater(folder / "updater", PasswordHelper::digest(good)), std::runtime_error);
    fs::remove(folder / "updater");
    dir.write("real", good);
    fs::create_symlink(dir / "real", folder / "updater");
    // The link leads to the right content, so it is refused for being a link and not for its
    // digest.
    EXPECT_THROW(checkUpdater(folder / "updater", PasswordHelper::digest(good)), std::runtime_error);

    // So is a folder that others may write to, itself or above it.
    for (const auto& [writable, mode] : {std::pair{folder, 0777}, std::pair{dir.path(), 0777}}) {
        fs::permissions(writable, fs::perms(mode));
        EXPECT_THROW(checkPrivateFolder(folder), std::runtime_error) << writable;
        // Restored in each turn so that the next one tests a single writable folder.
        fs::permissions(writable, fs::perms(0755));
    }
    // In a sticky folder other users cannot rename or remove what they do not own, so a writable
    // parent is acceptable here.
    fs::permissions(dir.path(), fs::perms(01777));  // sticky, as /tmp
    checkPrivateFolder(folder);
    EXPECT_THROW(checkPrivateFolder(dir / "missing"), std::runtime_error);

    // Making the folder takes the others' write permission away.
    fs::permissions(folder, fs::perms(0777));
    makePrivateFolder(folder);
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755));
}

namespace {

// Puts a stub sudo first on the search path for the life of the object.
class StubSudo {
public:
    // Copies PATH before changing it and requires it to be set. The script lives in dir, which
    // must outlast this object.
    StubSudo(const TempDir& dir, const std::string& script) : oldPath_(std::getenv("PATH")) {
        const auto file = dir.write("bin/sudo", "#!/bin/sh\n" + script);
        std::filesystem::permissions(file, std::filesystem::perms(0755));
        ::setenv("PATH", ((dir / "bin").string() + ":" + oldPath_).c_str(), 1);
    }
    ~StubSudo() { ::setenv("PATH", oldPath_.c_str(), 1); }

private:
    std::string oldPath_;
};

}  // namespace

TEST(ElevatedStart, CountsOnlyAnElevationThatStartedTheProgram) {
    CapturedLog log;
    TempDir dir, sleeping, refusing;
    {
        StubSudo sudo(dir, "printf '%s|' \"$@\" > " + (dir / "args").string() + "\nexit 0\n");
        run_as_admin_subprocess({"/x/updater", "/opt/quorral"});
        // The -n keeps sudo from asking for a password; the updater and its argument follow as
        // separate words.
        EXPECT_EQ(readFile(dir / "args"), "-n|/x/updater|/opt/quorral|");
    }
    {
        StubSudo sudo(sleeping, "sleep 5\n");
        const auto start = std::chrono::steady_clock::now();
        run_as_admin_subprocess({"/x/updater", "/opt/quorral"});
        // The stub runs for five seconds, so returning within three shows that the call does not
        // wait for its end and takes a sudo still running as a success.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    {
        StubSudo sudo(refusing, "echo 'sudo: a password is required' >&2\nexit 1\n");
        EXPECT_THROW(run_as_admin_subprocess({"/x/updater", "/opt/quorral"}), std::runtime_error);
    }
}

TEST(ElevatedStart, RootWithoutSudoOrPkexecStartsTheProgramItself) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    CapturedLog log;
    TempDir dir;
    // Written under another name and then renamed, so the test, which waits for args to appear,
    // cannot read it half written. With PATH leading nowhere, mv needs its full path, while printf
    // is normally built into the shell.
    const auto updater = dir.write("updater", "#!/bin/sh\nprintf '%s|' \"$@\" > " + (dir / "args.tmp").string() +
                                                    " && /bin/mv " + (dir / "args.tmp").string() + " " +
                                                    (dir / "args").string() + "\n");
    fs::permissions(updater, fs::perms(0755));
    const std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (dir / "empty").string().c_str(), 1);
    EXPECT_NO_THROW(run_as_admin_subprocess({updater.string(), "/opt/quorral"}));
    ::setenv("PATH", oldPath.c_str(), 1);
    // The program may still be running when the call returns, so its output is awaited for up to
    // 200 * 10 ms = 2 s.
    for (int i = 0; i < 200 && !fs::exists(dir / "args"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readFile(dir / "args"), "/opt/quorral|");
}
