/*
 * Checks how computeConstants turns a ConstantsInputs value and the files of an asset folder into
 * the program's fixed values. The tests write version, commitID or installation.json into a
 * temporary folder, pass that folder in through the inputs helper and compare fields of the
 * result. The last test hands the same results on to installationFileWarning and
 * unconfiguredServices, so the start-up messages are checked against the very values they
 * describe.
 */
#include "constants.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace quorral;
using quorral::test::TempDir;
using quorral::test::writeFile;

namespace {
// Gives fixed folders, so the expected paths in the tests can be written out in full. xdgDataHome
// and gx580Serial stay at their defaults unless a test sets them.
ConstantsInputs inputs(const std::filesystem::path& assets, const std::string& system = "linux") {
    ConstantsInputs in;
    in.system = system;
    in.assetsPath = assets;
    in.executable = "/opt/quorral/quorral";
    in.home = "/home/u";
    in.localAppData = "C:/Users/u/AppData/Local";
    return in;
}
}  // namespace

TEST(Constants, VersionTextFromTheAssetFiles) {
    // A null version or commit means that file is not written at all. The version text is used as
    // it stands, line end included. A missing version becomes "---", while a missing commit adds
    // nothing, not even the dot.
    const struct {
        const char* version;
        const char* commit;
        const char* text;
    } cases[] = {
        {"1.2.3", "abc1234", "1.2.3.abc1234"},
        {"1.2.3\n", nullptr, "1.2.3\n"},
        {nullptr, "abc", "---.abc"},
        {nullptr, nullptr, "---"},
    };
    for (const auto& c : cases) {
        TempDir assets;
        if (c.version) writeFile(assets / "version", c.version);
        if (c.commit) writeFile(assets / "commitID", c.commit);
        EXPECT_EQ(computeConstants(inputs(assets.path())).quorralVersion, c.text);
    }
    // Asset files that are no regular files count as unreadable, and are
    // neither waited on nor read without end.
    TempDir assets;
    // Opening a FIFO for reading normally blocks until a writer comes, so reading it like a plain
    // file would hang the test. ASSERT stops here on failure, since a merely missing version would
    // also give "---" and prove nothing.
    ASSERT_EQ(::mkfifo((assets / "version").c_str(), 0600), 0);
    // The device never reports an end of file. It is reached through a link, so the kind of the
    // link's target has to be what counts.
    std::filesystem::create_symlink("/dev/zero", assets / "commitID");
    std::filesystem::create_symlink("/dev/zero", assets / "installation.json");
    const Constants c = computeConstants(inputs(assets.path()));
    EXPECT_EQ(c.quorralVersion, "---");
    EXPECT_EQ(c.installation, Json::object());
}

TEST(Constants, DataAndUpdateFoldersPerSystem) {
    TempDir assets;
    // On linux the base is the executable's folder and updates go below the data home; an xdg
    // value of blanks counts as unset. On darwin and windows the update folder lies inside the
    // base.
    const struct {
        const char* system;
        const char* xdg;
        const char* base;
        const char* update;
    } cases[] = {
        {"linux", "", "/opt/quorral", "/home/u/.local/share/Quorral/update"},
        {"linux", "/xdg", "/opt/quorral", "/xdg/Quorral/update"},
        {"linux", "  ", "/opt/quorral", "/home/u/.local/share/Quorral/update"},
        {"darwin", "", "/home/u/Library/Application Support/Quorral",
         "/home/u/Library/Application Support/Quorral/update"},
        {"windows", "", "C:/Users/u/AppData/Local/Ludmere/Quorral", "C:/Users/u/AppData/Local/Ludmere/Quorral/update"},
    };
    for (const auto& c : cases) {
        auto in = inputs(assets.path(), c.system);
        in.xdgDataHome = c.xdg;
        const auto k = computeConstants(in);
        EXPECT_EQ(k.basePath, c.base) << c.system;
        EXPECT_EQ(k.update_path, c.update) << c.system;
        EXPECT_EQ(k.default_config["app"]["autoDownload"]["path"], (std::filesystem::path(c.base) / "afd").string());
        EXPECT_EQ(k.passwordPath, std::filesystem::path(c.base) / "password");
    }
    // Caught by hand because the message must name the rejected system, which EXPECT_THROW would
    // not check.
    try {
        computeConstants(inputs(assets.path(), "freebsd"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported system: freebsd");
    }
}

TEST(Constants, InstallationValuesAndFixedTables) {
    TempDir assets;
    // Leaves out pelloraHost2 and publicIpService on purpose: they are the two services reported
    // as not configured at the end of this test.
    writeFile(assets / "installation.json",
              R"({"defaultPassword": "abcdefg123", "pelloraHost": "cloud.local", "updateServerURL": "https://u/downloads/quorral"})");
    auto in = inputs(assets.path());
    in.gx580Serial = "A17";
    const auto k = computeConstants(in);
    EXPECT_EQ(k.defaultPassword, "abcdefg123");
    EXPECT_EQ(k.PelloraHOST, "cloud.local");
    // The installation file above gives no port, so this value does not come from it.
    EXPECT_EQ(k.PelloraPORT, 8006);
    EXPECT_EQ(k.updateServerURL, "https://u/downloads/quorral");
    EXPECT_EQ(k.GX580Serial, "A17");
    EXPECT_EQ(k.spectrumTypeName(103), "1/3 Octave & Dosimeter");
    EXPECT_EQ(k.spectrumTypeName(5), "unknown type");
    EXPECT_EQ(k.webSocketMaxClients, 20);
    // at() throws for a name that is not there, so a dropped entry fails the test instead of
    // passing as false.
    EXPECT_FALSE(k.loggingConfig.at("Pellora"));
    EXPECT_TRUE(k.loggingConfig.at("readWrite"));

    // The built-in document keeps its keys in order.
    std::vector<std::string> appKeys;
    for (auto it = k.default_config["app"].begin(); it != k.default_config["app"].end(); ++it) appKeys.push_back(it.key());
    EXPECT_EQ(appKeys, (std::vector<std::string>{"tcpPort", "echo", "wsEnabled", "wsPort", "pellora", "activeUI",
                                                 "autoDownload", "disabledExternalLogin", "mqtt"}));

    // Without an installation file nothing is made up: no password, no hosts.
    TempDir bare;
    const auto none = computeConstants(inputs(bare.path()));
    EXPECT_EQ(none.defaultPassword, "");
    EXPECT_EQ(none.PelloraHOST, "");
    // ... and start-up says why, with the file's path; a file that gives
    // nothing is told from a missing one.
    const std::string lost = " (no default password: no login until a password file exists; no outside services)";
    EXPECT_EQ(installationFileWarning(none), "No installation file: " + (bare / "installation.json").string() + lost);
    EXPECT_EQ(installationFileWarning(k), "");
    // A cut-off document, valid JSON that is an array, and an empty file all get the same message.
    for (const char* broken : {"{\"defaultPassword\": ", "[\"quorral580\"]", ""}) {
        TempDir assets;
        writeFile(assets / "installation.json", broken);
        EXPECT_EQ(installationFileWarning(computeConstants(inputs(assets.path()))),
                  "The installation file is not a JSON object: " + (assets / "installation.json").string() + lost)
            << broken;
    }

    // What start-up reports as not configured.
    EXPECT_EQ(unconfiguredServices(k),
              (std::vector<std::string>{
                  "pelloraHost2 is not set: no cloud link is made for the types 342 and 346",
                  "publicIpService is not set: the main page shows the public address as unknown"}));
    // With no installation file two more entries join the two listed above.
    EXPECT_EQ(unconfiguredServices(none).size(), 4u);
}
