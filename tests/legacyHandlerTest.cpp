/*
 * Checks the repair of a systemd unit file that adds KillMode=process to its service section. The
 * inner function edits a file and reports a missing one; the outer one calls for the edit just
 * when a gateway serial is given and turns failures into an error line. The tests work on unit
 * files in temporary folders and compare the complete contents afterwards, so line ends and
 * untouched bytes count too.
 */
#include "legacyHandler.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace fs = std::filesystem;
using quorral::ensure_killmode_process;
using quorral::fixServiceUnit;
using quorral::test::readFile;
using quorral::test::TempDir;

// The new line goes directly before the next header, after any blank lines and comments of the
// section. A file without the setting is rewritten with plain line feeds even if it has no
// [Service] header to extend, and a lone carriage return counts as a line end:
// "A=1\r\n\r[Install]" becomes "A=1\n\n[Install]". Once "KillMode=" stands anywhere, even in a
// comment or another section, the file keeps its bytes, carriage returns included.
TEST(EnsureKillmodeProcess, AddsTheSettingAtTheEndOfTheFirstServiceSection) {
    const struct {
        const char* name;
        const char* before;
        const char* after;  // nullptr: the file stays byte for byte as it was
    } cases[] = {
        {"before the next header",
         "[Unit]\nDescription=Gateway\n\n[Service]\nExecStart=/opt/quorral/quorral\n# restart it\n\n[Install]\n"
         "WantedBy=multi-user.target\n",
         "[Unit]\nDescription=Gateway\n\n[Service]\nExecStart=/opt/quorral/quorral\n# restart it\n\n"
         "KillMode=process\n[Install]\nWantedBy=multi-user.target\n"},
        {"service section last", "[Unit]\nA=1\n[Service]\nB=2\n", "[Unit]\nA=1\n[Service]\nB=2\nKillMode=process\n"},
        {"last line without line end", "[Service]\r\nB=2", "[Service]\nB=2\nKillMode=process\n"},
        {"indented header", "  [Service]  \nB=2\n  [Install]\n", "  [Service]  \nB=2\nKillMode=process\n  [Install]\n"},
        {"two service sections", "[Service]\nA=1\n[Install]\nW=x\n[Service]\nB=2\n",
         "[Service]\nA=1\nKillMode=process\n[Install]\nW=x\n[Service]\nB=2\n"},
        {"lower-case header", "[service]\r\nB=2\r", "[service]\nB=2\n"},
        {"no service section", "[Unit]\r\nA=1\r\n\r[Install]\r\n", "[Unit]\nA=1\n\n[Install]\n"},
        {"empty file", "", ""},
        {"setting as a comment", "[Service]\r\n#KillMode=mixed\r\nB=2\r\n", nullptr},
        {"setting in another section", "[Unit]\r\nX=KillMode=control-group\r\n[Service]\r\nB=2\r\n", nullptr},
        {"setting already there", "[Service]\r\nKillMode=process\r\n", nullptr},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path unit = dir.write("quorral.service", c.before);
        std::ostringstream out;
        ensure_killmode_process(unit, out);
        EXPECT_EQ(readFile(unit), c.after != nullptr ? c.after : c.before) << c.name;
        EXPECT_EQ(out.str(), "") << c.name;
    }
}

TEST(EnsureKillmodeProcess, MissingFileIsReportedAndNotCreated) {
    TempDir dir;
    const fs::path unit = dir.path() / "quorral.service";
    std::ostringstream out;
    ensure_killmode_process(unit, out);
    EXPECT_EQ(out.str(), "Error: " + unit.string() + " no service file found.\n");
    EXPECT_FALSE(fs::exists(unit));
}

TEST(EnsureKillmodeProcess, ReplacesTheLinkedFileAndKeepsItsMode) {
    TempDir dir;
    const fs::path real = dir.write("units/quorral.service", "[Service]\nB=2\n");
    // Set explicitly, because the mode of a newly created file depends on the umask of the
    // process.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    const fs::path link = dir.path() / "quorral.service";
    fs::create_symlink(real, link);
    std::ostringstream out;
    ensure_killmode_process(link, out);

    // The edit has to reach the link's target. Replacing the path as given would put a plain file
    // where the link was and leave the real unit unchanged.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(real), "[Service]\nB=2\nKillMode=process\n");
    EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
    // One entry in the folder means that no temporary or backup file was left beside the unit.
    EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
}

TEST(FixServiceUnit, RunsOnlyWithAGatewaySerialAndReportsFailuresWithoutThrowing) {
    TempDir dir;
    const fs::path unit = dir.write("quorral.service", "[Service]\nB=2\n");
    const fs::path missing = dir.path() / "missing.service";
    const fs::path folder = dir.path() / "folder.service";
    fs::create_directory(folder);
    // The two bytes are Latin-1 letters and not valid UTF-8. The literal is split before the "e"
    // because that letter would otherwise be read as another digit of the hex escape.
    const fs::path latin1 = dir.write("latin1.service", "[Service]\nDescription=Gr\xfc\xdf" "e\n");

    std::ostringstream out, err;
    // Without a serial nothing is touched or printed, not even for the missing file and the
    // folder, which would otherwise be reported.
    fixServiceUnit("", unit, out, err);
    fixServiceUnit("", missing, out, err);
    fixServiceUnit("", folder, out, err);
    EXPECT_EQ(readFile(unit), "[Service]\nB=2\n");
    EXPECT_EQ(out.str() + err.str(), "");

    fixServiceUnit("A17", unit, out, err);
    EXPECT_EQ(readFile(unit), "[Service]\nB=2\nKillMode=process\n");

    // Fresh streams per round keep the error line of one path from satisfying the check of the
    // other.
    for (const fs::path& broken : {folder, latin1}) {
        std::ostringstream brokenOut, brokenErr;
        EXPECT_NO_THROW(fixServiceUnit("A17", broken, brokenOut, brokenErr)) << broken;
        EXPECT_EQ(brokenOut.str(), "") << broken;
        EXPECT_TRUE(brokenErr.str().starts_with("Error: could not update " + broken.string() + ": "))
            << brokenErr.str();
    }
    // A file that cannot be decoded is left as it was, not cut short or partly converted.
    EXPECT_EQ(readFile(latin1), "[Service]\nDescription=Gr\xfc\xdf" "e\n");
}
