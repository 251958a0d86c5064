#include "updates/zipExtract.h"

#include "testSupport.h"
#include "updates/gzipFixture.h"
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

    // A name holding a NUL ("ok/../." and three NULs once named the folder itself).
    quorral::test::writeFile(dir / "nul.zip", storedZip({{std::string("ok/../.\0\0\0", 10), "x"}}));
    EXPECT_THROW(extractZip(dir / "nul.zip", dir / "nul"), ZipError);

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

namespace {

const std::filesystem::path fixtures = QUORRAL_TEST_FIXTURES;

// The archive with the unpacked size that its directory claims for its
// first member replaced.
std::string withClaim(std::string zip, std::uint32_t claimed) {
    const std::size_t eocd = zip.size() - 22;
    const auto at = [&](std::size_t offset) {
        return std::uint32_t(static_cast<unsigned char>(zip[offset])) |
               std::uint32_t(static_cast<unsigned char>(zip[offset + 1])) << 8 |
               std::uint32_t(static_cast<unsigned char>(zip[offset + 2])) << 16 |
               std::uint32_t(static_cast<unsigned char>(zip[offset + 3])) << 24;
    };
    std::string claim;
    put32(claim, claimed);
    zip.replace(at(eocd + 16) + 24, 4, claim);
    return zip;
}

std::string deflatedZip(const std::string& name, const std::string& data) {
    BufferedZipper zipper;
    zipper.add_file(name, data);
    return zipper.get_final_chunk_and_close();
}

}  // namespace

TEST(ZipExtract, AMemberNeverUnpacksToMoreThanItClaimsOrTheBoundsAllow) {
    const std::string megabyte(1 << 20, 'x');
    const struct {
        const char* what;
        std::string archive;
        ZipBounds bounds;
    } cases[] = {
        {"a 124-byte archive claiming 0xFFFFFFF0 bytes", readFile(fixtures / "claims-4gib.zip"), {}},
        {"an honest member of 0xFFFFFFF0 bytes (a 4 MB deflate bomb)",
         quorral::test::gunzipped(fixtures / "bomb-4gib.zip.gz"),
         {}},
        {"a member that holds more than it claims", withClaim(deflatedZip("updater", megabyte), 1000), {}},
        {"a member that holds less than it claims", withClaim(deflatedZip("updater", megabyte), 2 << 20), {}},
        {"a member over the bound of one member", deflatedZip("updater", megabyte), {100, 1000, 4 << 20}},
        {"members over the bound of the archive", deflatedZip("updater", megabyte), {100, 4 << 20, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        quorral::test::writeFile(dir / "update.zip", c.archive);
        std::filesystem::create_directories(dir / "out");
        quorral::test::writeFile(dir / "out/updater", "earlier");
        EXPECT_THROW(extractZip(dir / "update.zip", dir / "out", c.bounds), ZipError);
        // The earlier file stays, and nothing half-unpacked is left.
        EXPECT_EQ(readFile(dir / "out/updater"), "earlier");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 1);
    }
}

TEST(ZipExtract, LargeMembersUnpackWholeInPieces) {
    TempDir dir;
    std::string data;
    for (long long i = 0; data.size() < (3u << 20); ++i) data += std::to_string(i * 7919 % 100003) + ",";
    quorral::test::writeFile(dir / "deflated.zip", deflatedZip("big.bin", data));
    quorral::test::writeFile(dir / "stored.zip", storedZip({{"stored.bin", data}}));
    extractZip(dir / "deflated.zip", dir / "out");
    extractZip(dir / "stored.zip", dir / "out");
    EXPECT_EQ(readFile(dir / "out/big.bin"), data);
    EXPECT_EQ(readFile(dir / "out/stored.bin"), data);
}
