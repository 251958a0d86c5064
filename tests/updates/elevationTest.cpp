/*
 * Covers the steps of starting an updater with raised rights: quoting its arguments for each
 * platform, fixing its bytes after a checksum check, and launching it through sudo. The quoting
 * tests compare exact strings. The launch test places a stub sudo script first in PATH, so no real
 * elevation takes place and the script decides how the attempt ends.
 */
#include "updates/elevatedStart.h"
#include "updates/elevationQuoting.h"
#include "updates/sealedUpdater.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

using namespace quorral;
using quorral::test::CapturedLog;
using quorral::test::TempDir;
using quorral::test::readFile;

TEST(ElevationQuoting, PathsCannotLeaveTheirStrings) {
    EXPECT_EQ(posixShellWord("/Applications/Quorral.app"), "/Applications/Quorral.app");
    EXPECT_EQ(posixShellWord(""), "''");
    EXPECT_EQ(posixShellWord("/Users/a b/x"), "'/Users/a b/x'");
    // A single quote can't be escaped inside single quotes, so the word is closed, the quote is
    // added in double quotes, and the word is reopened.
    EXPECT_EQ(posixShellWord("it's"), "'it'\"'\"'s'");
    // A quote or backslash in a path stays inside the AppleScript string.
    EXPECT_EQ(adminShellScript({"/U/x\"y/updater", "/b\\c"}),
              "do shell script \"'/U/x\\\"y/updater' '/b\\\\c'\" with administrator privileges");

    // Only arguments that need it are quoted. In the last case the trailing backslash is doubled,
    // since a single one would escape the closing quote.
    const std::pair<std::string, std::string> windows[] = {
        {"C:\\Program Files\\Quorral", "\"C:\\Program Files\\Quorral\""},
        {"C:\\Quorral", "C:\\Quorral"},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"C:\\dir with\\", "\"C:\\dir with\\\\\""},
    };
    for (const auto& [arg, expected] : windows) EXPECT_EQ(windowsArgument(arg), expected) << arg;
    EXPECT_EQ(windowsParameters({"C:\\a b", "x"}), "\"C:\\a b\" x");
}

TEST(SealedUpdater, RunsTheCheckedBytesEvenWhenTheFileIsSwappedAfterwards) {
    TempDir dir;
    const std::string good = "#!/bin/sh\necho good\n";
    dir.write("updater", good);
    // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check the
    // type.
    EXPECT_THROW(
        {
            try {
                SealedUpdater wrong(dir / "updater", std::string(64, '0'));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Error checking checksum");
                throw;
            }
        },
        std::runtime_error);
    SealedUpdater sealed(dir / "updater", sha256Hex(good));
    dir.write("updater", "#!/bin/sh\necho evil\n");
    // The path on disk now has other content, so reading the good script here shows that execPath
    // leads to the bytes that were checked.
    EXPECT_EQ(readFile(sealed.execPath()), good);

    // A link in place of the updater is not followed.
    std::filesystem::remove(dir / "updater");
    dir.write("real", good);
    std::filesystem::create_symlink(dir / "real", dir / "updater");
    // The link's target has the right bytes and checksum, so the refusal can only come from the
    // link.
    EXPECT_ANY_THROW(SealedUpdater(dir / "updater", sha256Hex(good)));
}

namespace {

// Puts a stub sudo first on the search path for the life of the object.
class StubSudo {
public:
    StubSudo(const TempDir& dir, const std::string& script) : oldPath_(std::getenv("PATH")) {
        // The script is named sudo and made executable, because the PATH lookup needs both.
        const auto file = dir.write("bin/sudo", "#!/bin/sh\n" + script);
        std::filesystem::permissions(file, std::filesystem::perms(0755));
        ::setenv("PATH", ((dir / "bin").string() + ":" + oldPath_).c_str(), 1);
    }
    // Restores the search path, so the stubs of the following blocks don't pile up.
    ~StubSudo() { ::setenv("PATH", oldPath_.c_str(), 1); }

private:
    std::string oldPath_;
};

}  // namespace

TEST(ElevatedStart, CountsOnlyAnElevationThatStartedTheProgram) {
    CapturedLog log;
    // Each stub gets its own folder, so no script or output is left over from another block.
    TempDir dir, sleeping, refusing;
    {
        StubSudo sudo(dir, "printf '%s|' \"$@\" > " + (dir / "args").string() + "\nexit 0\n");
        run_as_admin_subprocess({"/x/updater", "/opt/quorral"});
        // printf ends each argument with a bar, which shows the boundaries as well as the order;
        // -n comes first, so sudo never prompts.
        EXPECT_EQ(readFile(dir / "args"), "-n|/x/updater|/opt/quorral|");
    }
    {
        StubSudo sudo(sleeping, "sleep 5\n");
        const auto start = std::chrono::steady_clock::now();
        run_as_admin_subprocess({"/x/updater", "/opt/quorral"});
        // The stub sleeps for 5 seconds, so returning in under 3 without an exception shows that a
        // process still running counts as started and isn't waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    {
        StubSudo sudo(refusing, "echo 'sudo: a password is required' >&2\nexit 1\n");
        // An early exit with a failure code is reported as an exception.
        EXPECT_THROW(run_as_admin_subprocess({"/x/updater", "/opt/quorral"}), std::runtime_error);
    }
}
