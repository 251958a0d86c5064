/*
 * Tests reading a file into memory up to a byte limit. One table runs names of many kinds, from
 * plain files to links, a FIFO and a device, through readBoundedFile and checks outcome, size and
 * reason; the variant that returns the text is checked for its exception. Files under /proc cover
 * the case where the reported size says nothing.
 */
#include "common/boundedFile.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

using namespace quorral;
using quorral::test::TempDir;
using quorral::test::writeFile;

namespace fs = std::filesystem;

TEST(BoundedFile, ReadsRegularFilesWithinTheBoundAndRefusesEverythingElseAtOnce) {
    TempDir dir;
    // The limit used below is 100 and counts as allowed, so 100 bytes pass and 101 do not.
    writeFile(dir / "fits", std::string(100, 'a'));
    writeFile(dir / "over", std::string(101, 'b'));
    writeFile(dir / "empty", "");
    fs::create_symlink(dir / "fits", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Links are followed, so what counts is the kind of the target: the link to a regular file is
    // read, this one is refused.
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink(dir / "nothing", dir / "dangling");
    using O = BoundedFile::Outcome;
    const struct {
        const char* name;
        O outcome;
        std::size_t size;
        std::string reason;
    } cases[] = {
        {"fits", O::read, 100, ""},
        {"empty", O::read, 0, ""},
        {"link", O::read, 100, ""},
        {"over", O::tooLarge, 0, "larger than 100 bytes"},
        {"folder", O::notRegular, 0, "not a regular file"},
        {"fifo", O::notRegular, 0, "not a regular file"},
        {"zero", O::notRegular, 0, "not a regular file"},
        {"missing", O::missing, 0, "No such file or directory"},
        {"dangling", O::missing, 0, "No such file or directory"},
    };
    for (const auto& c : cases) {
        // A FIFO or a device must neither block nor be read: the deadline
        // only catches a hang.
        auto reading = std::async(std::launch::async, [&] { return readBoundedFile(dir / c.name, 100); });
        ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
        const BoundedFile got = reading.get();
        EXPECT_EQ(got.outcome, c.outcome) << c.name;
        EXPECT_EQ(got.text.size(), c.size) << c.name;
        // The limit is passed in again because the text for a file that is too large names it.
        EXPECT_EQ(got.reason(100), c.reason) << c.name;
    }
    EXPECT_EQ(readBoundedFileText(dir / "fits", 100), std::string(100, 'a'));
    // Caught by hand rather than with EXPECT_THROW, since both the message with its path and the
    // outcome are compared.
    try {
        readBoundedFileText(dir / "fifo", 100);
        ADD_FAILURE() << "a FIFO was read";
    } catch (const BoundedFileError& e) {
        EXPECT_EQ(e.what(), (dir / "fifo").string() + ": not a regular file");
        EXPECT_EQ(e.outcome(), BoundedFile::Outcome::notRegular);
    }
}

TEST(BoundedFile, AFileWithoutASizeIsReadUpToTheBound) {
    // Files of /proc show the size 0 and are read all the same.
    const BoundedFile status = readBoundedFile("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status) << status.reason(1 << 20);
    EXPECT_NE(status.text.find("Name:"), std::string::npos);
    // With a reported size of 0, only counting the bytes actually read can show that the limit of
    // 16 is exceeded.
    EXPECT_EQ(readBoundedFile("/proc/self/status", 16).outcome, BoundedFile::Outcome::tooLarge);
}
