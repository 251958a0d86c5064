/*
 * Judges BufferedZipper by what other programs make of its output: the chunks are joined in the
 * order they were read out, and the archive goes to unzip and to Python's zipfile, so both must be
 * installed. What those readers don't show, such as where a chunk begins or which fields moved
 * into ZIP64 records, is read from the bytes directly. Most tests go through expectReadable, which
 * compares names, sizes, checksums and flags with the members put in. Test data comes from seeded
 * generators, so the expected bytes can be made again instead of being kept.
 */
#include "zipper.h"

#include "testSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace quorral;
using quorral::test::readFile;
using quorral::test::TempDir;
using quorral::test::writeFile;

namespace {

struct Member {
    std::string name;
    std::string data;
};

// What Python's zipfile reads from an archive.
struct ReadMember {
    std::string name;
    int method = 0;
    int flags = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    // Where the member's local header starts in the archive, for comparing with the places where
    // chunks begin.
    std::uint64_t offset = 0;
    // Year first and seconds last, so comparing two arrays compares the times.
    std::array<int, 6> dateTime{};
};

struct Reading {
    bool intact = false;  // testzip() found no bad member
    std::vector<ReadMember> members;
};

// One line per member: name, method, flags, size, CRC-32 and header offset,
// then the six date and time fields, separated by tabs; first a line with 1
// when testzip() found every member intact.
const char* const kPythonReader =
    "import sys, zipfile\n"
    "with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[2], \"w\", encoding=\"utf-8\") as out:\n"
    "    out.write(\"%d\\n\" % (z.testzip() is None))\n"
    "    for i in z.infolist():\n"
    "        fields = [i.filename, i.compress_type, i.flag_bits, i.file_size, i.CRC, i.header_offset, *i.date_time]\n"
    "        out.write(\"\\t\".join(str(f) for f in fields) + \"\\n\")\n";

// Passes the result through reading.txt in `dir`, which each call overwrites. Throws when Python
// fails or a line does not parse, so an unreadable archive cannot pass for one without members.
Reading readWithPython(const TempDir& dir, const std::filesystem::path& archive) {
    const auto out = dir / "reading.txt";
    // The script stands between single quotes, so it must not contain one itself. The paths are
    // not quoted, so they must be free of spaces and other characters that mean something to the
    // shell.
    const std::string command =
        std::string("/usr/bin/python3 -c '") + kPythonReader + "' " + archive.string() + " " + out.string();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("python could not read " + archive.string());
    std::istringstream lines(readFile(out));
    Reading reading;
    std::string line;
    std::getline(lines, line);
    reading.intact = line == "1";
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        ReadMember member;
        // The name is read up to the tab because it may hold spaces. The numbers after it can then
        // be split at white space.
        std::getline(fields, member.name, '\t');
        fields >> member.method >> member.flags >> member.size >> member.crc >> member.offset;
        for (auto& field : member.dateTime) fields >> field;
        if (!fields) throw std::runtime_error("unreadable member line: " + line);
        reading.members.push_back(member);
    }
    return reading;
}

// The -t option unpacks in memory and compares checksums without writing files. unzip also leaves
// a non-zero status after mere warnings, so an archive it only complains about fails too.
bool unzipTestPasses(const std::filesystem::path& archive) {
    const std::string command = "unzip -tqq " + archive.string() + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::uint32_t crcOf(const std::string& data) {
    return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// tm counts years from 1900 and months from 0. The result has the order and the numbering of
// Python's date_time.
std::array<int, 6> localTimeFields(std::time_t when) {
    std::tm t{};
    localtime_r(&when, &t);
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

std::string join(const std::vector<std::string>& chunks) {
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    return all;
}

// compare() cuts its range at the end of `bytes`, so a chunk shorter than the prefix gives false
// and is not read past its end.
bool startsWith(const std::string& bytes, std::string_view prefix) {
    return bytes.compare(0, prefix.size(), prefix) == 0;
}

std::uint32_t read32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    // Starts with the highest byte, at + 3, and shifts it up as the lower ones are added: 50 4b 03
    // 04 gives 0x04034b50.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::uint16_t read16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

const std::string kLocalHeader("PK\x03\x04", 4);

// Slowly varying 16-bit samples, little-endian, as an instrument records them.
std::string samples(std::size_t count, unsigned seed) {
    // mt19937 gives the same numbers for the same seed everywhere, so a test can call this again
    // to get the expected bytes.
    std::mt19937 random(seed);
    std::string out;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Moves by -3 to 3 at a time. Each sample gives two bytes, so the result is 2 * count
        // bytes long.
        value += static_cast<int>(random() % 7) - 3;
        out.push_back(static_cast<char>(value & 0xFF));
        out.push_back(static_cast<char>((value >> 8) & 0xFF));
    }
    return out;
}

// Random bytes that deflate cannot shrink, so the packed size stays at about the full size.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

std::string textRecords(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        // The remainders keep the minute within 10 to 59 and the level within 40 to 76, so each
        // record is 34 bytes long. A count of 0 gives an empty text.
        out += "2024-05-01 12:" + std::to_string(10 + i % 50) + ":00;LAeq;" + std::to_string(40 + i % 37) + ".3 dB\r\n";
    }
    return out;
}

// Adds every member with one read-out after each, as the multi-file download
// does, and closes the archive; gives the chunks in order.
std::vector<std::string> zipOneByOne(BufferedZipper& zipper, const std::vector<Member>& members) {
    // Chunk i holds exactly member i, and the last chunk holds only the directory and the end
    // records. Tests that look up chunks[i] for a member depend on this.
    std::vector<std::string> chunks;
    for (const auto& member : members) {
        zipper.add_file(member.name, member.data);
        chunks.push_back(zipper.get_chunk_and_clear());
    }
    chunks.push_back(zipper.get_final_chunk_and_close());
    return chunks;
}

// Both standard readers accept the archive, and Python finds exactly
// `expected`, in order, deflated, with data descriptors where `inPieces`
// marks a member written in pieces (none when it is empty).
Reading expectReadable(const TempDir& dir, const std::string& archive, const std::vector<Member>& expected,
                       const std::vector<bool>& inPieces = {}) {
    const auto file = dir / "archive.zip";
    writeFile(file, archive);
    EXPECT_TRUE(unzipTestPasses(file));
    Reading reading = readWithPython(dir, file);
    EXPECT_TRUE(reading.intact);
    EXPECT_EQ(reading.members.size(), expected.size());
    // Stops at the shorter list, so a wrong member count is reported above and does not lead to
    // reading past the end here.
    for (std::size_t i = 0; i < std::min(expected.size(), reading.members.size()); ++i) {
        const auto& got = reading.members[i];
        SCOPED_TRACE("member " + std::to_string(i) + " " + expected[i].name);
        EXPECT_EQ(got.name, expected[i].name);
        // Method 8 is deflate. It is expected of empty members as well.
        EXPECT_EQ(got.method, 8);
        // Bit 3 announces a data descriptor. Members past the end of `inPieces` count as written
        // whole, so the default expects the bit nowhere.
        EXPECT_EQ(got.flags & 0x08, i < inPieces.size() && inPieces[i] ? 0x08 : 0);
        EXPECT_EQ(got.size, expected[i].data.size());
        EXPECT_EQ(got.crc, crcOf(expected[i].data));
    }
    return reading;
}

}  // namespace

TEST(BufferedZipper, ArchivesOfDifferentMembersPassStandardReaders) {
    std::vector<Member> many;
    // i % 5 makes every fifth member empty, and the others hold one to four records.
    for (int i = 0; i < 2000; ++i) many.push_back({"F/" + std::to_string(i) + ".TXT", textRecords(i % 5)});
    // The non-ASCII name is split into several literals because a hex escape takes in all the hex
    // digits that follow: \x9f directly before the e would be read as one longer number.
    const struct {
        const char* what;
        std::vector<Member> members;
    } cases[] = {
        {"text and samples", {{"A/B/LOG.TXT", textRecords(2000)}, {"A/REC.WAV", samples(500000, 1)}}},
        {"empty members", {{"E1.TXT", ""}, {"X.TXT", "x"}, {"E2.TXT", ""}}},
        {"incompressible data", {{"NOISE.BIN", noise(300000, 2)}}},
        {"duplicate names", {{"SAME.TXT", "first"}, {"SAME.TXT", "second content"}}},
        {"non-ASCII name", {{"Messung/Stra\xc3\x9f" "e \xc2\xb0" "C.TXT", "21.5"}}},
        {"many members", many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        BufferedZipper zipper;
        const std::time_t before = std::time(nullptr);
        const auto chunks = zipOneByOne(zipper, c.members);
        const std::time_t after = std::time(nullptr);
        // Leaves out the last chunk, which starts with the directory and not with a member.
        for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_TRUE(startsWith(chunks[i], kLocalHeader));

        const auto reading = expectReadable(dir, join(chunks), c.members);
        // The member time is the wall clock at add_file, in two-second steps.
        auto earliest = localTimeFields(before);
        // The format stores seconds halved, rounded down, so a member added at second 7 reads back
        // as 6. Without this rounding it would seem older than `before`.
        earliest[5] -= earliest[5] % 2;
        for (const auto& member : reading.members) {
            EXPECT_LE(earliest, member.dateTime);
            EXPECT_LE(member.dateTime, localTimeFields(after));
        }
    }
}

TEST(BufferedZipper, ReadOutsEndOnMemberBoundaries) {
    TempDir dir;
    BufferedZipper zipper;
    const std::vector<Member> members = {
        {"A/ONE.TXT", textRecords(300)}, {"A/TWO.WAV", samples(20000, 3)}, {"B/THREE.TXT", ""}, {"FOUR.TXT", "4"}};
    std::vector<std::string> chunks;

    zipper.add_file(members[0].name, members[0].data);
    chunks.push_back(zipper.get_chunk_and_clear());
    EXPECT_EQ(zipper.get_chunk_and_clear(), "");  // nothing added since
    zipper.add_file(members[1].name, members[1].data);
    zipper.add_file(members[2].name, members[2].data);
    chunks.push_back(zipper.get_chunk_and_clear());  // both members
    zipper.add_file(members[3].name, members[3].data);
    chunks.push_back(zipper.get_final_chunk_and_close());  // the last member, never read out, and the directory

    const auto reading = expectReadable(dir, join(chunks), members);
    ASSERT_EQ(reading.members.size(), 4u);
    // Each chunk starts where a member's local header starts.
    const std::uint64_t expectedStarts[] = {0, reading.members[1].offset, reading.members[3].offset};
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(offset, expectedStarts[i]) << "chunk " << i;
        // Holds for the last chunk as well, because the member that was not read out comes before
        // the directory in it.
        EXPECT_TRUE(startsWith(chunks[i], kLocalHeader)) << "chunk " << i;
        offset += chunks[i].size();
    }
}

TEST(BufferedZipper, ClosedArchiveGivesNothingMoreAndTakesNoMembers) {
    BufferedZipper zipper;
    // An archive without members is the end record alone: four bytes of signature and 18 zero
    // bytes for counts, sizes, offsets and the comment length.
    EXPECT_EQ(zipper.get_final_chunk_and_close(), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    EXPECT_EQ(zipper.get_final_chunk_and_close(), "");
    try {
        zipper.add_file("A.TXT", "data");
        ADD_FAILURE() << "add_file on a closed archive succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot add file after zipper is closed.");
    }
    // Reading on after the close is an error, while closing again just gives an empty text.
    EXPECT_THROW(zipper.get_chunk_and_clear(), std::logic_error);
    EXPECT_EQ(zipper.get_final_chunk_and_close(), "");

    // A zipper dropped while still open finishes quietly and keeps nothing.
    BufferedZipper dropped;
    dropped.add_file("A.TXT", textRecords(100));
    EXPECT_FALSE(dropped.get_chunk_and_clear().empty());
    // Still unread when `dropped` goes out of scope, so the destructor meets an open archive with
    // bytes waiting.
    dropped.add_file("B.TXT", textRecords(100));
}

TEST(BufferedZipper, MemberNamesStayInsideTheUnpackFolder) {
    // Here ".." is left out and takes nothing back, so "A/../../F" keeps its A, while
    // clampedMemberPath would resolve such a name to "F". A name with nothing left is stored as
    // "_".
    const struct {
        const char* given;
        const char* stored;
    } cases[] = {
        {"A/B/F.TXT", "A/B/F.TXT"},  {"/A/F.TXT", "A/F.TXT"},          {"../../etc/F", "etc/F"},
        {"A/../../F", "A/F"},        {"A\\..\\..\\F", "A/F"},          {"C:/TEMP/F", "TEMP/F"},
        {"A/./B//F", "A/B/F"},       {"..", "_"},                      {"", "_"},
    };
    TempDir dir;
    BufferedZipper zipper;
    std::vector<Member> expected;
    for (const auto& c : cases) {
        // The given name serves as the data too. Several names are stored alike, such as the two
        // that become "A/F", and the checksum then tells which member is which.
        zipper.add_file(c.given, c.given);
        expected.push_back({c.stored, c.given});
    }
    // Read out before the failing call, so that the empty chunk after it proves that not even part
    // of a header was written.
    std::vector<std::string> chunks = {zipper.get_chunk_and_clear()};
    // A name that the 16-bit length field cannot hold writes nothing.
    EXPECT_THROW(zipper.add_file(std::string(70000, 'N'), "data"), std::length_error);
    EXPECT_EQ(zipper.get_chunk_and_clear(), "");
    chunks.push_back(zipper.get_final_chunk_and_close());
    // The archive closed after the refused name must still be readable and list only the members
    // that were accepted.
    expectReadable(dir, join(chunks), expected);
}

TEST(BufferedZipper, Zip64RecordsWhereTheClassicFieldsRunOut) {
    std::vector<Member> overCount;
    // 70000 members are more than the 65535 that the 16-bit count of the classic end record can
    // hold.
    for (int i = 0; i < 70000; ++i) overCount.push_back({"M/" + std::to_string(i), std::to_string(i)});
    const struct {
        const char* what;
        ZipLimits limits;
        std::vector<Member> members;
    } cases[] = {
        {"more than 65535 members", ZipLimits{}, overCount},
        // Lowered limits: the sizes of two members, the later members'
        // offsets and the member count all exceed them.
        {"large members and offsets",
         ZipLimits{.size = 4096, .count = 3},
         {{"SMALL.TXT", textRecords(10)},
          {"BIG.WAV", samples(40000, 4)},
          {"AFTER.TXT", textRecords(20)},
          {"NOISE.BIN", noise(10000, 5)},
          {"EMPTY.TXT", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        BufferedZipper zipper(c.limits);
        const auto chunks = zipOneByOne(zipper, c.members);
        const std::string archive = join(chunks);
        const auto reading = expectReadable(dir, archive, c.members);
        ASSERT_EQ(reading.members.size(), c.members.size());

        // The end: ZIP64 end record, its locator, and the classic end record
        // whose count field marks that the ZIP64 record holds the count.
        ASSERT_GE(archive.size(), 98u);
        const std::size_t end = archive.size() - 22;
        EXPECT_EQ(archive.substr(end - 20 - 56, 4), std::string("PK\x06\x06", 4));
        EXPECT_EQ(archive.substr(end - 20, 4), std::string("PK\x06\x07", 4));
        EXPECT_EQ(read16(archive, end + 10), 0xFFFF);

        // The central directory marks each value that lives in the ZIP64
        // field: the offsets from the size limit on, and the big members' sizes;
        // a big member's local header holds its sizes in a ZIP64 field too.
        std::uint64_t at = read32(archive, end - 20 - 56 + 48);  // directory offset; its upper half is 0 here
        for (std::size_t i = 0; i < c.members.size(); ++i) {
            ASSERT_EQ(read32(archive, at), 0x02014b50u) << "member " << i;
            // A value equal to the limit already counts as too large. With a limit of 4096,
            // BIG.WAV has 80000 bytes and NOISE.BIN 10000, while the two text members have 340 and
            // 680.
            const bool bigOffset = reading.members[i].offset >= c.limits.size;
            const bool bigSizes = c.members[i].data.size() >= c.limits.size;
            // In a directory entry the header offset stands at 42 and the packed size at 20. All
            // ones there mean that the real value is in the extra field, whose length stands at
            // 30.
            EXPECT_EQ(read32(archive, at + 42) == 0xFFFFFFFFu, bigOffset) << "member " << i;
            EXPECT_EQ(read32(archive, at + 20) == 0xFFFFFFFFu, bigSizes) << "member " << i;
            // The extra field must be missing when nothing needs it, not just unused.
            EXPECT_EQ(read16(archive, at + 30) != 0, bigOffset || bigSizes) << "member " << i;
            // The next entry follows 46 fixed bytes, the name, the extra field and the comment.
            at += 46 + read16(archive, at + 28) + read16(archive, at + 30) + read16(archive, at + 32);

            const std::string& local = chunks[i];
            EXPECT_EQ(read32(local, 18) == 0xFFFFFFFFu, bigSizes) << "member " << i;  // compressed size
            EXPECT_EQ(read32(local, 22) == 0xFFFFFFFFu, bigSizes) << "member " << i;  // size
            // The extra field starts after the 30 header bytes and the name, and 0x0001 is the id
            // of a ZIP64 field. The length is tested first, since without an extra field the bytes
            // at that place are already the member's data.
            EXPECT_EQ(read16(local, 28) != 0 && read16(local, 30 + read16(local, 26)) == 0x0001, bigSizes)
                << "member " << i;
        }
    }
}

TEST(BufferedZipper, ConcurrentAddsNeverSplitAMember) {
    TempDir dir;
    BufferedZipper zipper;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    std::atomic<int> running = kThreads;
    // Needs no lock: the reader thread alone appends while it runs, and the main thread touches
    // the list only after joining it.
    std::vector<std::string> chunks;
    std::thread reader([&] {
        while (running > 0) {
            std::string chunk = zipper.get_chunk_and_clear();
            if (!chunk.empty()) chunks.push_back(std::move(chunk));
        }
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the thread runs.
        adders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The check below takes the thread from the one character after T and the index
                // from position 3, so there can be at most ten threads.
                zipper.add_file("T" + std::to_string(t) + "/" + std::to_string(i),
                                samples(1000 + 500 * i, t * 100 + i));
            }
            // Lowered only after the thread's last add, so the reader keeps going while any thread
            // may still add.
            --running;
        });
    }
    for (auto& adder : adders) adder.join();
    reader.join();
    // Picks up what was added after the reader's last look, and may be empty. The final chunk then
    // starts with the directory, which the loop at the end skips.
    chunks.push_back(zipper.get_chunk_and_clear());
    chunks.push_back(zipper.get_final_chunk_and_close());

    const auto file = dir / "archive.zip";
    writeFile(file, join(chunks));
    EXPECT_TRUE(unzipTestPasses(file));
    const auto reading = readWithPython(dir, file);
    EXPECT_TRUE(reading.intact);
    ASSERT_EQ(reading.members.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::set<std::uint64_t> memberStarts;
    std::set<std::string> names;
    for (const auto& member : reading.members) {
        memberStarts.insert(member.offset);
        names.insert(member.name);
        const int t = std::stoi(member.name.substr(1, 1));
        const int i = std::stoi(member.name.substr(3));
        // Made again from the name alone: "T2/7" stands for samples(4500, 207). The index stays
        // below 100, so no two members share a seed, and mixed-up data would show in the checksum.
        EXPECT_EQ(member.crc, crcOf(samples(1000 + 500 * i, t * 100 + i))) << member.name;
    }
    // A set drops duplicates, so equal sizes mean that all 160 names differ.
    EXPECT_EQ(names.size(), reading.members.size());
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        if (!chunks[i].empty()) {
            // A chunk that began inside a member would put `offset` at a place that no local
            // header has.
            EXPECT_TRUE(memberStarts.count(offset)) << "chunk " << i << " at " << offset;
        }
        offset += chunks[i].size();
    }
}

TEST(BufferedZipper, MembersWrittenInPiecesPassStandardReaders) {
    // (member, written in pieces of this size; 0: whole)
    const struct {
        const char* what;
        ZipLimits limits;
        std::vector<std::pair<Member, std::size_t>> members;
    } cases[] = {
        {"pieces beside whole members",
         ZipLimits{},
         {{{"A/LOG.TXT", textRecords(3000)}, 1000},
          {{"WHOLE.TXT", textRecords(50)}, 0},
          {{"A/REC.WAV", samples(300000, 6)}, 131072},
          {{"EMPTY.KVL", ""}, 4096},
          {{"NOISE.BIN", noise(200000, 7)}, 65536},
          {{"ONE.TXT", "1"}, 1}}},
        // Lowered limits: a member expected beyond them carries ZIP64 sizes
        // in its local header and its data descriptor.
        {"ZIP64 sizes", ZipLimits{.size = 4096, .count = 0xFFFF},
         {{{"BIG.WAV", samples(40000, 8)}, 3000}, {{"SMALL.TXT", "small"}, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        BufferedZipper zipper(c.limits);
        std::vector<Member> expected;
        std::vector<bool> inPieces;
        std::string archive;
        for (const auto& [member, piece] : c.members) {
            expected.push_back(member);
            // EMPTY.KVL counts as written in pieces although it has no data: its loop below does
            // not run, yet the data descriptor flag is still expected of it.
            inPieces.push_back(piece > 0);
            if (piece == 0) {
                zipper.add_file(member.name, member.data);
                archive += zipper.get_chunk_and_clear();
                continue;
            }
            // The size is given ahead because the header goes out before the data, and it has to
            // settle there whether the sizes need ZIP64 fields.
            zipper.begin_file(member.name, member.data.size());
            // While a member is open no other may start. The refused call must leave the open one
            // unharmed, as the readable archive at the end shows.
            EXPECT_THROW(zipper.add_file("OTHER.TXT", "x"), std::logic_error);
            for (std::size_t at = 0; at < member.data.size(); at += piece) {
                // substr cuts the last piece to what is left: the 80000 bytes of BIG.WAV in pieces
                // of 3000 make 26 full pieces and one of 2000.
                zipper.add_file_data(std::string_view(member.data).substr(at, piece));
                // Read out in the middle of the member, as the reply takes it.
                archive += zipper.get_chunk_and_clear();
            }
            // Closing is refused too, without closing anything: end_file() and the real close
            // still work after it.
            EXPECT_THROW(zipper.get_final_chunk_and_close(), std::logic_error);
            zipper.end_file();
            // Takes what end_file() added. Leaving it for the next read would only move those
            // bytes into a later chunk, since the order stays the same.
            archive += zipper.get_chunk_and_clear();
        }
        archive += zipper.get_final_chunk_and_close();
        expectReadable(dir, archive, expected, inPieces);
    }

    // A member that outgrows the classic fields it was expected to fit
    // fails at its end: the archive is to be given up.
    BufferedZipper zipper(ZipLimits{.size = 4096, .count = 0xFFFF});
    zipper.begin_file("GREW.BIN", 100);
    // Accepted without an error although 5000 bytes exceed both the announced 100 and the limit of
    // 4096. Noise keeps the packed size above the limit as well.
    zipper.add_file_data(noise(5000, 9));
    EXPECT_THROW(zipper.end_file(), std::runtime_error);
}
