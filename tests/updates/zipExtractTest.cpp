#include "updates/zipExtract.h"

#include "testSupport.h"
#include "zipper.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>

using namespace quorral;
using quorral::test::TempDir;
using quorral::test::readFile;

namespace {

void put16(std::string& out, unsigned v) {
    out += char(v & 0xFF);
    out += char((v >> 8) & 0xFF);
}
void put32(std::string& out, unsigned long v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}

struct Member {
    std::string name;
    std::string data;
    unsigned mode = 0100644;
};

// A ZIP archive of stored members made on Unix, with their file modes.
std::string storedZip(const std::vector<Member>& members) {
    std::string out, directory;
    for (const auto& m : members) {
        const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), m.data.size());
        const unsigned long offset = out.size();
        put32(out, 0x04034b50);
        put16(out, 20); put16(out, 0); put16(out, 0); put16(out, 0); put16(out, 0);
        put32(out, crc); put32(out, m.data.size()); put32(out, m.data.size());
        put16(out, m.name.size()); put16(out, 0);
        out += m.name + m.data;
        put32(directory, 0x02014b50);
        put16(directory, 0x0314); put16(directory, 20); put16(directory, 0); put16(directory, 0);
        put16(directory, 0); put16(directory, 0);
        put32(directory, crc); put32(directory, m.data.size()); put32(directory, m.data.size());
        put16(directory, m.name.size()); put16(directory, 0); put16(directory, 0); put16(directory, 0);
        put16(directory, 0); put32(directory, static_cast<unsigned long>(m.mode) << 16); put32(directory, offset);
        directory += m.name;
    }
    const unsigned long cdOffset = out.size();
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0); put16(out, 0); put16(out, members.size()); put16(out, members.size());
    put32(out, directory.size()); put32(out, cdOffset); put16(out, 0);
    return out;
}

}  // namespace

TEST(ZipExtract, MemberNamesAreClampedInsideTheFolder) {
    const std::pair<std::string, std::string> cases[] = {
        {"updater", "updater"},       {"/etc/passwd", "etc/passwd"}, {"../../x", "x"},
        {"a/../../b", "b"},           {"a\\..\\..\\c", "c"},         {"./d/./e", "d/e"},
        {"C:/win", "win"},            {"..", ""},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(clampedMemberPath(name).string(), expected) << name;
}

TEST(ZipExtract, UnpacksDeflatedAndStoredMembersInsideTheFolder) {
    TempDir dir;
    BufferedZipper zipper;
    zipper.add_file("updater", std::string("#!/bin/sh\necho hi\n"));
    zipper.add_file("Quorral.app/Contents/Info.plist", std::string(5000, 'x'));
    quorral::test::writeFile(dir / "deflated.zip", zipper.get_final_chunk_and_close());
    extractZip(dir / "deflated.zip", dir / "out");
    EXPECT_EQ(readFile(dir / "out/updater"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(readFile(dir / "out/Quorral.app/Contents/Info.plist"), std::string(5000, 'x'));

    quorral::test::writeFile(dir / "climb.zip", storedZip({{"../../escaped", "e"}, {"/abs", "a"}}));
    std::filesystem::create_directories(dir / "inner/out");
    extractZip(dir / "climb.zip", dir / "inner/out");
    EXPECT_EQ(readFile(dir / "inner/out/escaped"), "e");
    EXPECT_EQ(readFile(dir / "inner/out/abs"), "a");
    EXPECT_FALSE(std::filesystem::exists(dir / "escaped"));
}

TEST(ZipExtract, RefusesLinksDamageAndWritingThroughLinks) {
    TempDir dir;
    quorral::test::writeFile(dir / "link.zip", storedZip({{"updater", "/bin/sh", 0120777}}));
    EXPECT_THROW(extractZip(dir / "link.zip", dir.path()), ZipError);
    EXPECT_FALSE(std::filesystem::exists(dir / "updater"));

    quorral::test::writeFile(dir / "page.zip", "<html>Not found</html>");
    EXPECT_THROW(extractZip(dir / "page.zip", dir.path()), ZipError);

    std::string damaged = storedZip({{"f", "content"}});
    damaged[30 + 1] ^= 1;  // the member's data
    quorral::test::writeFile(dir / "damaged.zip", damaged);
    EXPECT_THROW(extractZip(dir / "damaged.zip", dir.path()), ZipError);

    // A folder of the update that is a link elsewhere is never written through.
    TempDir elsewhere;
    std::filesystem::create_directories(dir / "out");
    std::filesystem::create_directory_symlink(elsewhere.path(), dir / "out/sub");
    quorral::test::writeFile(dir / "through.zip", storedZip({{"sub/x", "x"}}));
    EXPECT_THROW(extractZip(dir / "through.zip", dir / "out"), ZipError);
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "x"));

    // A file link in the folder is replaced, its target left alone.
    quorral::test::writeFile(elsewhere / "target", "keep");
    std::filesystem::create_symlink(elsewhere / "target", dir / "out/updater");
    quorral::test::writeFile(dir / "file.zip", storedZip({{"updater", "new"}}));
    extractZip(dir / "file.zip", dir / "out");
    EXPECT_EQ(readFile(elsewhere / "target"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "out/updater"));
    EXPECT_EQ(readFile(dir / "out/updater"), "new");
}
