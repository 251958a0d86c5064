/*
 * Tests in temporary folders that a file's content is replaced as a whole, either from a string or
 * by moving a finished file over it, and that a failure is thrown as std::system_error.
 */
#include "common/atomicFile.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace quorral;
using quorral::test::readFile;
using quorral::test::TempDir;

TEST(ReplaceFileAtomically, CreatesReplacesFollowsLinksAndKeepsTheMode) {
    TempDir dir;
    const auto file = dir / "config.json";
    replaceFileAtomically(file, "first");
    EXPECT_EQ(readFile(file), "first");

    ::chmod(file.c_str(), 0600);
    // Writing through the link must change the file it points to. A plain rename onto the link's
    // name would replace the link and leave the target at "first".
    std::filesystem::create_symlink(file, dir / "link.json");
    replaceFileAtomically(dir / "link.json", "second");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
    EXPECT_EQ(readFile(file), "second");
    struct stat st {};
    ::stat(file.c_str(), &st);
    // The mask drops the file type bits, leaving the permissions set before the replacement.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the two names is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

    EXPECT_THROW(replaceFileAtomically(dir / "no/such/folder/x", "t"), std::system_error);
}

TEST(AtomicFile, AFinishedFileTakesItsTargetsPlaceWhole) {
    quorral::test::TempDir dir;
    quorral::test::writeFile(dir / "copy.KVL", "earlier");
    quorral::test::writeFile(dir / "copy.KVL.part", "the complete copy");
    quorral::moveIntoPlaceDurably(dir / "copy.KVL.part", dir / "copy.KVL");
    EXPECT_EQ(quorral::test::readFile(dir / "copy.KVL"), "the complete copy");
    EXPECT_FALSE(std::filesystem::exists(dir / "copy.KVL.part"));
    // A move that fails must leave the earlier target untouched.
    EXPECT_THROW(quorral::moveIntoPlaceDurably(dir / "missing.part", dir / "copy.KVL"), std::system_error);
    EXPECT_EQ(quorral::test::readFile(dir / "copy.KVL"), "the complete copy");
}
