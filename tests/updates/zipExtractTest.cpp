/*
 * Checks extractZip with archives from three sources: ones laid out byte by byte by storedZip,
 * deflated ones from BufferedZipper, and files from the fixtures folder. Hand-built archives store
 * their data unpacked, so each header field and data byte sits at an offset that can be computed,
 * and patched() can spoil exactly one of them. Good archives must give back the same bytes. Bad
 * ones must end in ZipError, and many of these tests also look at the folder afterwards, since a
 * refused archive must not leave new or changed files there.
 */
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

// ZIP numbers are little-endian. Writing them byte by byte gives the same result on any host:
// 0x0314 becomes 14 03.
void put16(std::string& out, unsigned v) {
    out += char(v & 0xFF);
    out += char((v >> 8) & 0xFF);
}
// Low half first, so 0x04034b50 becomes 50 4b 03 04, the letters PK and then 3 and 4. Bits above
// the 32nd are dropped.
void put32(std::string& out, unsigned long v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}

// A descriptor repeats checksum and sizes after the data. The format lets writers put a signature
// before it or leave it out, so a reader has to cope with both.
enum class Descriptor { none, withSignature, bare };

struct Member {
    std::string name;
    std::string data;
    // A Unix mode with its file type: 0100644 is a regular file, 0120777 a symbolic link and
    // 040755 a folder.
    unsigned mode = 0100644;
    // With a data descriptor the local header's checksum and sizes are zero.
    Descriptor descriptor = Descriptor::none;
};

// A ZIP archive of stored members made on Unix, with their file modes.
std::string storedZip(const std::vector<Member>& members) {
    // The directory is collected apart from the members because it follows all of them and records
    // where each local header starts.
    std::string out, directory;
    for (const auto& m : members) {
        const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), m.data.size());
        const unsigned long offset = out.size();
        const bool described = m.descriptor != Descriptor::none;
        put32(out, 0x04034b50);
        // Version needed, flags, method, time and date. Flag value 8 (bit 3) announces a data
        // descriptor, and method 0 means stored.
        put16(out, 20); put16(out, described ? 8 : 0); put16(out, 0); put16(out, 0); put16(out, 0);
        // Checksum, packed size and unpacked size. The two sizes are equal because nothing is
        // compressed.
        put32(out, described ? 0 : crc); put32(out, described ? 0 : m.data.size());
        put32(out, described ? 0 : m.data.size());
        put16(out, m.name.size()); put16(out, 0);
        out += m.name + m.data;
        if (described) {
            if (m.descriptor == Descriptor::withSignature) put32(out, 0x08074b50);
            put32(out, crc); put32(out, m.data.size()); put32(out, m.data.size());
        }
        put32(directory, 0x02014b50);
        // The high byte 3 of 0x0314 says the member was made on Unix, which tells a reader that
        // the upper half of the external attributes is a file mode. The low byte 0x14 is 20, for
        // version 2.0.
        put16(directory, 0x0314); put16(directory, 20); put16(directory, described ? 8 : 0); put16(directory, 0);
        put16(directory, 0); put16(directory, 0);
        // The directory carries the real values even when the local header has zeros, so a reader
        // can learn the sizes before it reaches the descriptor.
        put32(directory, crc); put32(directory, m.data.size()); put32(directory, m.data.size());
        put16(directory, m.name.size()); put16(directory, 0); put16(directory, 0); put16(directory, 0);
        // The mode goes into the upper 16 bits: 0100644 is 0x81A4, so the field holds 0x81A40000.
        put16(directory, 0); put32(directory, static_cast<unsigned long>(m.mode) << 16); put32(directory, offset);
        directory += m.name;
    }
    const unsigned long cdOffset = out.size();
    out += directory;
    // The end record is 22 bytes long as its comment is empty. withClaim and directoryOffset count
    // back from the end of the archive by that number.
    put32(out, 0x06054b50);
    put16(out, 0); put16(out, 0); put16(out, members.size()); put16(out, members.size());
    put32(out, directory.size()); put32(out, cdOffset); put16(out, 0);
    return out;
}

}  // namespace

// A ".." takes back one part and stops at the top: "a/../../b" enters a, leaves it, cannot climb
// further and ends as "b". Backslashes separate parts too, a drive such as "C:" is dropped, and a
// name with nothing left gives an empty path.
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
    // Two levels deep on purpose: an unclamped "../../escaped" would land in `dir` itself, where
    // the last check looks for it.
    std::filesystem::create_directories(dir / "inner/out");
    extractZip(dir / "climb.zip", dir / "inner/out");
    EXPECT_EQ(readFile(dir / "inner/out/escaped"), "e");
    EXPECT_EQ(readFile(dir / "inner/out/abs"), "a");
    EXPECT_FALSE(std::filesystem::exists(dir / "escaped"));
}

TEST(ZipExtract, RefusesLinksDamageAndWritingThroughLinks) {
    TempDir dir;
    // For a link the member's data is its target, so unpacking this one would make updater point
    // at /bin/sh.
    quorral::test::writeFile(dir / "link.zip", storedZip({{"updater", "/bin/sh", 0120777}}));
    EXPECT_THROW(extractZip(dir / "link.zip", dir.path()), ZipError);
    EXPECT_FALSE(std::filesystem::exists(dir / "updater"));

    quorral::test::writeFile(dir / "page.zip", "<html>Not found</html>");
    EXPECT_THROW(extractZip(dir / "page.zip", dir.path()), ZipError);

    // A name holding a NUL ("ok/../." and three NULs once named the folder itself).
    quorral::test::writeFile(dir / "nul.zip", storedZip({{std::string("ok/../.\0\0\0", 10), "x"}}));
    EXPECT_THROW(extractZip(dir / "nul.zip", dir / "nul"), ZipError);

    std::string damaged = storedZip({{"f", "content"}});
    // The header takes 30 bytes and the name "f" one, so the data starts at 31. Flipping the
    // lowest bit turns the c of "content" into b, and the checksum no longer fits.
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
    // Opening this path for writing would follow the link and overwrite "keep" in the other
    // folder. The link itself has to be replaced.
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
    // Holds only for archives whose end record has no comment, which is true of those
    // BufferedZipper writes.
    const std::size_t eocd = zip.size() - 22;
    const auto at = [&](std::size_t offset) {
        // The cast to unsigned char keeps a byte such as 0xFF from widening to 0xFFFFFFFF and
        // spoiling the higher bytes.
        return std::uint32_t(static_cast<unsigned char>(zip[offset])) |
               std::uint32_t(static_cast<unsigned char>(zip[offset + 1])) << 8 |
               std::uint32_t(static_cast<unsigned char>(zip[offset + 2])) << 16 |
               std::uint32_t(static_cast<unsigned char>(zip[offset + 3])) << 24;
    };
    std::string claim;
    put32(claim, claimed);
    // The end record holds the directory's offset at 16, and a directory entry holds the unpacked
    // size at 24. Four bytes replace four, so no other offset moves.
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
    // The real size is 1048576 bytes: the claims of 1000 and 2097152 lie on either side of it. In
    // the last two rows the second bound limits one member and the third the whole archive, so
    // each row goes over just one of them.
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
        // Gives the folder a file of the same name as the member, so a writer that opened the
        // final file before it had checked the data would be caught.
        quorral::test::writeFile(dir / "out/updater", "earlier");
        EXPECT_THROW(extractZip(dir / "update.zip", dir / "out", c.bounds), ZipError);
        // The earlier file stays, and nothing half-unpacked is left.
        EXPECT_EQ(readFile(dir / "out/updater"), "earlier");
        // One entry means the earlier file alone: a temporary file left beside it would make this
        // 2.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 1);
    }
}

TEST(ZipExtract, LargeMembersUnpackWholeInPieces) {
    TempDir dir;
    std::string data;
    // Repeatable text that varies enough not to shrink to almost nothing. It takes over half a
    // million rounds to reach 3 MiB, so i * 7919 passes four billion and needs the 64-bit counter.
    for (long long i = 0; data.size() < (3u << 20); ++i) data += std::to_string(i * 7919 % 100003) + ",";
    quorral::test::writeFile(dir / "deflated.zip", deflatedZip("big.bin", data));
    quorral::test::writeFile(dir / "stored.zip", storedZip({{"stored.bin", data}}));
    extractZip(dir / "deflated.zip", dir / "out");
    // Unpacks into the folder the first archive filled. big.bin is read only afterwards, so the
    // check also shows that files the second archive doesn't name are kept.
    extractZip(dir / "stored.zip", dir / "out");
    EXPECT_EQ(readFile(dir / "out/big.bin"), data);
    EXPECT_EQ(readFile(dir / "out/stored.bin"), data);
}

namespace {

// The archive with `bytes` written over it at `offset`.
std::string patched(std::string zip, std::size_t offset, const std::string& bytes) {
    return zip.replace(offset, bytes.size(), bytes);
}
std::string le32Text(std::uint32_t v) {
    std::string out;
    put32(out, v);
    return out;
}

// Offsets in a storedZip of one member: its local header comes first, then
// its data (and descriptor), then the directory.
constexpr std::size_t localFlags = 6, localMethod = 8, localCrc = 14, localCompressed = 18, localSize = 22,
                      localName = 30;
// Reads the directory's offset from the end record, but only its low 16 bits, so it suits archives
// below 64 KiB. With the member "updater" holding "content" the archive is 119 bytes long, and the
// bytes at 113 give 44.
std::size_t directoryOffset(const std::string& zip) {
    const auto at = zip.size() - 22 + 16;
    return std::size_t(static_cast<unsigned char>(zip[at])) | std::size_t(static_cast<unsigned char>(zip[at + 1])) << 8;
}

}  // namespace

// Callers can rely on catching ZipError alone: trouble that the file system reports because of a
// member's name must not surface as another exception type.
TEST(ZipExtract, EveryFailureOfUnpackingIsTheArchivesError) {
    const struct {
        const char* what;
        std::vector<Member> members;
    } cases[] = {
        {"a file named like an earlier folder", {{"d/", ""}, {"d", "x"}}},
        {"a folder named like an earlier file", {{"d", "x"}, {"d/", ""}}},
        {"a file inside an earlier file", {{"d", "x"}, {"d/e", "y"}}},
        {"a 65 000-character name", {{std::string(65000, 'n'), "x"}}},
        {"a 65 000-character name of short parts", {{[] {
             // Stops at 7223 parts of nine characters, 65007 in all, and the final f makes 65008.
             // That still fits the 16-bit length field, and each part is short, so only the length
             // of the whole path is out of bounds.
             std::string name;
             while (name.size() < 65000) name += "abcdefgh/";
             return name + "f";
         }(), "x"}}},
        {"a part longer than the system allows", {{"lib/" + std::string(256, 'n'), "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        quorral::test::writeFile(dir / "update.zip", storedZip(c.members));
        try {
            extractZip(dir / "update.zip", dir / "out");
            ADD_FAILURE() << "unpacked";
        } catch (const ZipError&) {
        } catch (const std::exception& e) {
            // The text is cut because a message may quote the 65000-character name.
            ADD_FAILURE() << "not the archive's error: " << std::string(e.what()).substr(0, 200);
        }
    }
    // The longest part the system allows is unpacked.
    TempDir dir;
    // One character fewer than the 256 refused above, so the two together pin the limit from both
    // sides.
    const std::string longest(255, 'n');
    quorral::test::writeFile(dir / "update.zip", storedZip({{longest, "x"}}));
    extractZip(dir / "update.zip", dir / "out");
    EXPECT_EQ(readFile(dir / "out" / longest), "x");
}

TEST(ZipExtract, RefusesLocalHeadersThatDisagreeWithTheDirectoryAndEncryptedMembers) {
    const std::string plain = storedZip({{"updater", "content"}});
    const std::string signedDescriptor = storedZip({{"updater", "content", 0100644, Descriptor::withSignature}});
    // The descriptor starts at 44 with its signature. The checksum follows at 4, the packed size
    // at 8 and the unpacked size at 12, which the offsets in the cases count on.
    constexpr std::size_t descriptorAt = localName + 7 + 7;  // after the header, the name and the data
    // Each row changes a single field of an archive that is otherwise sound, so a refusal can only
    // come from that field. The real size is 7 where the rows write 6. Flag bit 0 marks
    // encryption, and 0x41 adds bit 6 for strong encryption.
    const struct {
        const char* what;
        std::string archive;
    } cases[] = {
        {"another name", patched(plain, localName, "updatex")},
        {"another size", patched(plain, localSize, le32Text(6))},
        {"another packed size", patched(plain, localCompressed, le32Text(6))},
        {"another checksum", patched(plain, localCrc, le32Text(1))},
        {"another method", patched(plain, localMethod, "\x08")},
        {"encrypted in the local header", patched(plain, localFlags, "\x01")},
        {"encrypted in the directory", patched(plain, directoryOffset(plain) + 8, "\x01")},
        {"strongly encrypted", patched(plain, localFlags, "\x41")},
        {"a descriptor with another size", patched(signedDescriptor, descriptorAt + 12, le32Text(6))},
        {"a descriptor with another checksum", patched(signedDescriptor, descriptorAt + 4, le32Text(1))},
        {"a descriptor and another size in the header", patched(signedDescriptor, localSize, le32Text(6))},
        {"a descriptor flag without a descriptor", patched(plain, localFlags, "\x08")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        quorral::test::writeFile(dir / "update.zip", c.archive);
        EXPECT_THROW(extractZip(dir / "update.zip", dir / "out"), ZipError);
        EXPECT_FALSE(std::filesystem::exists(dir / "out/updater"));
    }
    // A damaged second member leaves the first unwritten too.
    std::string two = storedZip({{"first", "1"}, {"updater", "content"}});
    // The first member fills 30 + 5 + 1 = 36 bytes (header, "first", "1"), so the second one's
    // name starts at 66.
    two = patched(two, 30 + 5 + 1 + localName, "updatex");
    TempDir dir;
    quorral::test::writeFile(dir / "update.zip", two);
    EXPECT_THROW(extractZip(dir / "update.zip", dir / "out"), ZipError);
    // The first member is sound by itself, so it stays unwritten only if the headers of all
    // members are checked before anything is unpacked.
    EXPECT_FALSE(std::filesystem::exists(dir / "out/first"));
}

TEST(ZipExtract, UnpacksWhatCommonWritersWriteDataDescriptorsIncluded) {
    // Written once by Info-ZIP's zip (to a file, and streamed to a pipe, which
    // puts the sizes in data descriptors) and by Python's zipfile (to a file,
    // with and without ZIP64 headers, and to a stream: descriptors with
    // signature, 32- and 64-bit).
    std::string data;
    for (const char* name : {"infozip.zip", "infozip-streamed.zip", "python.zip", "python-zip64.zip",
                             "python-streamed.zip", "python-streamed-zip64.zip"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        extractZip(fixtures / "writers" / name, dir / "out");
        EXPECT_EQ(readFile(dir / "out/updater"), "#!/bin/sh\necho updater\n");
        EXPECT_EQ(readFile(dir / "out/lib/readme.txt"), "new files\n");
        const std::string bin = readFile(dir / "out/lib/data.bin");
        EXPECT_EQ(bin.size(), 8000u);
        // The first archive's bytes become the reference, and the other writers' archives must
        // unpack to the same.
        if (data.empty()) data = bin;
        EXPECT_EQ(bin, data);
    }
    // Covers descriptors where they are easy to mishandle: after a folder and after an empty file
    // there is no data between the name and the descriptor.
    for (const auto descriptor : {Descriptor::withSignature, Descriptor::bare}) {
        TempDir dir;
        quorral::test::writeFile(dir / "update.zip", storedZip({{"lib/", "", 040755, descriptor},
                                                                {"updater", "content", 0100644, descriptor},
                                                                {"empty", "", 0100644, descriptor}}));
        extractZip(dir / "update.zip", dir / "out");
        EXPECT_EQ(readFile(dir / "out/updater"), "content");
        EXPECT_EQ(readFile(dir / "out/empty"), "");
    }
}
