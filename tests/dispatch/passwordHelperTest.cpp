/*
 * Checks how the password is stored, compared and replaced, with each helper but the first working
 * on a file in a temporary directory. The file holds the digest of the password and nothing else.
 * The default password counts only while there is no file: once one exists, even with unusable
 * content, the default is no longer a way in. An entry that cannot be read as a file is an error
 * and not a wrong password.
 */
#include "dispatch/passwordHelper.h"

#include "constants.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace quorral;
using quorral::test::readFile;
using quorral::test::TempDir;
using quorral::test::writeFile;

namespace {

constexpr const char* defaultPassword = "Quorral580";

}  // namespace

TEST(PasswordHelper, TheInstallationGivesFileAndDefaultPassword) {
    PasswordHelper helper;
    EXPECT_EQ(helper.passwordPath, constants().passwordPath);
    EXPECT_EQ(helper.passwordPath.filename(), "password");
    EXPECT_EQ(helper.defaultPassword, constants().defaultPassword);
}

TEST(PasswordHelper, AnInstallationWithoutDefaultPasswordAcceptsNoneUntilOneIsSet) {
    TempDir dir;
    PasswordHelper helper(dir / "password", "");
    // An empty default means that there is no default, so the empty password must not match it.
    // Resetting has nothing to store either, so it throws and leaves no file behind.
    EXPECT_FALSE(helper.isPasswordValid(""));
    EXPECT_THROW(helper.resetPassword(), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir / "password"));
    helper.savePassword("Secret123");
    EXPECT_TRUE(helper.isPasswordValid("Secret123"));
}

TEST(PasswordHelper, WithoutAFileOnlyTheExactDefaultIsAccepted) {
    TempDir dir;
    PasswordHelper helper(dir / "password", defaultPassword);
    EXPECT_TRUE(helper.isPasswordValid(defaultPassword));
    for (const char* wrong : {"quorral580", "Quorral580 ", "", "Quorral58"}) {
        EXPECT_FALSE(helper.isPasswordValid(wrong)) << wrong;
    }
}

TEST(PasswordHelper, ASavedPasswordIsItsDigestAloneAndReplacesTheDefault) {
    TempDir dir;
    PasswordHelper helper(dir / "password", defaultPassword);
    PasswordHelper other(dir / "password", defaultPassword);
    helper.savePassword("abc");
    // The fixed text pins both the digest and the layout, 64 digits without a line end. A change
    // to either would make password files already written useless.
    EXPECT_EQ(readFile(dir / "password"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
    // The second helper was built before the save, so it must read the file at the time of the
    // check and not keep an earlier answer.
    EXPECT_TRUE(other.isPasswordValid("abc"));
    EXPECT_FALSE(other.isPasswordValid(defaultPassword));

    const std::string accented = "Pässwörd1\xe2\x82\xac";
    helper.savePassword(accented);
    EXPECT_EQ(readFile(dir / "password"), PasswordHelper::digest(accented));
    EXPECT_TRUE(helper.isPasswordValid(accented));
    EXPECT_FALSE(helper.isPasswordValid("abc"));

    helper.resetPassword();
    EXPECT_EQ(readFile(dir / "password"), PasswordHelper::digest(defaultPassword));
    EXPECT_TRUE(helper.isPasswordValid(defaultPassword));
}

TEST(PasswordHelper, OnlyItsOwnerMayReadThePasswordFile) {
    namespace fs = std::filesystem;
    TempDir dir;
    PasswordHelper helper(dir / "password", defaultPassword);
    // Without a file there is nothing to restrict, and the call must not create one: an empty file
    // would shut out the default password.
    helper.restrictFile();
    EXPECT_FALSE(fs::exists(dir / "password"));

    writeFile(dir / "password", PasswordHelper::digest("Secret123"));
    fs::permissions(dir / "password", fs::perms(0644));
    helper.restrictFile();
    EXPECT_EQ(fs::status(dir / "password").permissions(), fs::perms(0600));
    EXPECT_TRUE(helper.isPasswordValid("Secret123"));

    fs::permissions(dir / "password", fs::perms(0644));
    // Saving over an existing file with wider permissions must narrow them too, while the reset
    // below covers a file that is newly created.
    helper.savePassword("Other123");
    EXPECT_EQ(fs::status(dir / "password").permissions(), fs::perms(0600));
    fs::remove(dir / "password");
    helper.resetPassword();
    EXPECT_EQ(fs::status(dir / "password").permissions(), fs::perms(0600));
}

TEST(PasswordHelper, AFileNotHoldingAnExactDigestAcceptsNothing) {
    const std::string digest = PasswordHelper::digest("Secret123");
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& content : {upper, digest + "\n", std::string(), digest.substr(0, 63)}) {
        TempDir dir;
        writeFile(dir / "password", content);
        PasswordHelper helper(dir / "password", defaultPassword);
        EXPECT_FALSE(helper.isPasswordValid("Secret123")) << content;
        // A damaged file must not bring the default back, or spoiling the file would be enough to
        // log in with a known password.
        EXPECT_FALSE(helper.isPasswordValid(defaultPassword)) << content;
    }
}

TEST(PasswordHelper, AnUnreadablePasswordEntryIsAFailure) {
    TempDir dir;
    std::filesystem::create_directory(dir / "password");
    PasswordHelper helper(dir / "password", defaultPassword);
    // A directory stands where the file should be. Answering false would hide the trouble behind a
    // wrong-password reply, so the check throws.
    EXPECT_THROW(helper.isPasswordValid(defaultPassword), std::runtime_error);
    EXPECT_THROW(helper.savePassword("Secret123"), std::exception);
    // A FIFO is refused at once, not waited on.
    std::filesystem::remove(dir / "password");
    // Opening a FIFO for reading normally blocks until a writer comes, and here none ever does.
    ASSERT_EQ(::mkfifo((dir / "password").c_str(), 0600), 0);
    EXPECT_THROW(helper.isPasswordValid(defaultPassword), std::runtime_error);
}

TEST(PasswordHelper, StrengthRule) {
    // Length is counted in characters: four two-byte letters and "aB1x" make 8 characters in 12
    // bytes and pass, three of them make 7 in 10 bytes and fail. Some literals are split in two
    // because a hex escape takes in every hex digit after it, so "\x89f" would be read as one
    // escape.
    const struct {
        const char* password;
        bool strong;
    } cases[] = {
        {"abcdEFG1", true},
        {"abcdEF1", false},                      // seven characters
        {"abcdefgh12345678abcd", false},         // no capital
        {"ABCDEFGH1", false},                    // no small letter
        {"abcdEFGH", false},                     // no digit
        {"abcd\xc3\x89" "fgh1", false},          // the only capital is not A-Z
        {"abcdEFG\xd9\xa3", true},               // an Arabic-Indic digit counts
        {"abcd EF!1", true},                     // blanks and punctuation allowed
        {"abcd\nEFG1", false},                   // a line feed inside
        {"abcdEFG1\n", true},                    // one final line feed is allowed
        {"abcdEF1\n", false},                    // and does not count
        {"abcdEFG1\n\n", false},
        {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4" "aB1x", true},  // characters, not bytes
        {"\xc3\xa4\xc3\xa4\xc3\xa4" "aB1x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PasswordHelper::isValidNewPassword(c.password), c.strong) << c.password;
    }
}
