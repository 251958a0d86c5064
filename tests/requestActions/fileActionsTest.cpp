// The file actions against simulated instruments over the real link and
// command set, through the dispatcher: listings, downloads of one file and
// of several as a streamed ZIP archive, deletion, and the end of every file
// reply, also when its transfer fails.
#include "FolderParser.h"
#include "requestActions/instrumentActionsFixture.h"
#include "requestActions/streamedArchive.h"

#include <chrono>
#include <thread>

namespace quorral::test {
namespace {

using namespace std::chrono_literals;

// Two instruments: 1001 with a known tree of literal files, 1002 with the
// default tree.
const char* const kScenario = R"({"instruments": [
  {"type": "742", "serial": "1001", "files": [
    {"path": "/B.KVL", "size": 6, "content": {"text": "BBBBBB"}, "created": "2024-05-01 08:00:00"},
    {"path": "/A/C.KVL", "size": 300000, "created": "2024-05-02 09:00:00"},
    {"path": "/A/D.WAV", "size": 5, "content": {"text": "DDDDD"}, "created": "2024-05-03 10:00:00"},
    {"path": "/A/Z.KVL", "size": 0, "created": "2024-05-03 10:00:00"},
    {"path": "/A/BIG.KVL", "size": 2000000, "created": "2024-05-04 10:00:00"},
    {"path": "/EMPTY", "folder": true}]},
  {"type": "742", "serial": "1002"}]})";

// A file reply, waited for until it is ready.
struct FileReply {
    Json response;
    // False for a refusal, whose whole answer is then in response.
    bool isFile = false;
    // Stays false when the time limit passes before the reply has ended.
    bool ready = false;
    std::vector<HeaderPair> headers;
    Bytes bytes;
};

// The member names of an archive, from its local headers, in order.
std::vector<std::string> memberNames(const Bytes& archive) {
    // Looks for the signature that opens each local header. It relies on member data that doesn't
    // contain those four bytes.
    std::vector<std::string> names;
    for (auto at = archive.find("PK\x03\x04"); at != Bytes::npos; at = archive.find("PK\x03\x04", at + 4)) {
        // The name's length is stored at offset 26, low byte first, and the name starts at 30. The
        // casts keep bytes above 0x7f from turning negative.
        const auto length = static_cast<unsigned char>(archive[at + 26]) |
                            static_cast<unsigned char>(archive[at + 27]) << 8;
        names.push_back(archive.substr(at + 30, length));
    }
    return names;
}

// This record closes a ZIP archive and is written last, so an archive that was cut off lacks it.
bool finishedArchive(const Bytes& archive) { return archive.find("PK\x05\x06") != Bytes::npos; }

class FileActionsTest : public InstrumentActionsTest {
protected:
    // The folder locator is installed before the instruments are connected, so it is in place for
    // the first command that needs a path.
    FileActionsTest() {
        FolderParser::installFolderLocator();
        connect(kScenario);
    }

    // Returns without waiting for the transfer, so a test can pull the plug while it runs. The
    // shared request stays usable for waitFor afterwards.
    std::shared_ptr<Request> start(Json command) {
        command["token"] = token;
        auto request = Request::create(std::move(command), "192.168.5.40");
        dispatcher.interpret_Request(*request);
        return request;
    }

    // Takes the chunks as a carrier does, until the reply is ready.
    static FileReply waitFor(const std::shared_ptr<Request>& request, std::chrono::seconds limit = 20s) {
        FileReply reply;
        reply.response = request->get_response();
        reply.isFile = request->isFile();
        // A refusal has no chunks to wait for, so its JSON is returned at once with ready left
        // false.
        if (!reply.isFile) return reply;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Kept outside the lambda so that each call goes on where the last one stopped and no
        // chunk is taken twice.
        std::size_t taken = 0;
        const auto takeAll = [&] {
            for (; taken < request->fileChunkCount(); ++taken) reply.bytes += *request->takeFileChunk(taken);
        };
        while (!request->isReady() && std::chrono::steady_clock::now() < deadline) {
            takeAll();
            // Waits for more than the chunks already taken, but for 100 ms at most, so that the
            // deadline is looked at again even when nothing arrives.
            request->waitForFileBytes(taken, 100ms);
        }
        // Read before the last takeAll. The other way round, chunks added between the two steps
        // would be missing from a reply that claims to be complete.
        reply.ready = request->isReady();
        takeAll();
        while (auto header = request->getHeader()) reply.headers.push_back(*header);
        return reply;
    }

    FileReply fetch(Json command) { return waitFor(start(std::move(command))); }

    // The file's bytes as the simulator holds them.
    Bytes held(const std::string& serial, const std::string& path) {
        return simulated(serial).instrument->withState([&](sim::SimState& state) {
            // Splits at the last slash: "/A/C.KVL" gives folder "/A" and name "C.KVL". For
            // "/B.KVL" the slash is at 0 and the folder would come out empty, so "/" is used.
            const auto slash = path.rfind('/');
            const auto folder = state.files.folderAt(0, slash == 0 ? "/" : path.substr(0, slash));
            const auto entry = state.files.find(*folder, path.substr(slash + 1));
            // The results are dereferenced directly, so the path must name a file that the
            // scenario holds.
            return *state.files.read(entry->address, 0, entry->size);
        });
    }
};

TEST_F(FileActionsTest, ListsFlatAndTreeWithTheFilter) {
    const Json flat = run({{"Request", "getFileList"}, {"Params", {{"devices", {"1001"}}}}});
    ASSERT_EQ(flat["Status"], "ok") << flat.dump();
    std::vector<std::string> names;
    // Files in folders come before those of the root, which is why "/B.KVL" is last although the
    // scenario names it first.
    for (const auto& file : flat["Response"][0]["files"]) names.push_back(file["name"]);
    // An empty file is listed by its name; the setup folder is the instrument's own.
    EXPECT_EQ(names, (std::vector<std::string>{"/A/C.KVL", "/A/D.WAV", "/A/Z.KVL", "/A/BIG.KVL",
                                               "/SETUP/SETTINGS.KVT", "/B.KVL"}));
    EXPECT_EQ(flat["Response"][0]["type"], "KV 742A");
    EXPECT_TRUE(noted("1001"));

    // The device is given as a number this time and the type in lower case; both are accepted. The
    // end date counts from its midnight: C.KVL, made on 2024-05-02 at 09:00, is already too late,
    // while B.KVL of the day before stays.
    const Json tree = run({{"Request", "getFileList"},
                           {"Params", {{"devices", {1001}}, {"mode", "tree"}, {"types", {"kvl"}},
                                       {"endDate", "2024-05-02"}}}});
    ASSERT_EQ(tree["Status"], "ok") << tree.dump();
    const Json& root = tree["Response"][0]["files"];
    std::vector<std::string> members;
    for (const auto& [key, value] : root.items()) members.push_back(key);
    // Folders come first and the files' own "." last. Sorted keys would put "." before "A", so
    // this also checks that the order of insertion is kept.
    EXPECT_EQ(members, (std::vector<std::string>{"A", "EMPTY", "SETUP", "."}));
    // The filter removes files, not folders: A and EMPTY remain, each with an empty list.
    EXPECT_EQ(root["A"], (Json{{".", Json::array()}}));
    EXPECT_EQ(root["EMPTY"], (Json{{".", Json::array()}}));
    // An assertion, because the next lines index the first element.
    ASSERT_EQ(root["."].size(), 1u);
    EXPECT_EQ(root["."][0]["name"], "B.KVL");
    EXPECT_EQ(root["."][0]["dateCreated"], "2024-05-01 08:00:00");

    // The mode is case-sensitive, unlike the types.
    const Json refused = run({{"Request", "getFileList"}, {"Params", {{"mode", "TREE"}}}});
    EXPECT_EQ(refused["StatusMessage"], "mode invalidmode invalid");
    EXPECT_EQ(refused["Response"], Json::array());
}

TEST_F(FileActionsTest, DownloadsByPathGiveTheFileFromTheOffsetOnAndEndTheReply) {
    const Bytes whole = held("1001", "/A/C.KVL");
    const struct {
        long long offset;
        // Covers the start, a point inside and the very end. Offset 1001 leaves 298999 of the
        // 300000 bytes; offset 300000 leaves none, yet still gives a file reply that ends.
        Bytes expected;
    } cases[] = {{0, whole}, {1001, whole.substr(1001)}, {300000, ""}};
    for (const auto& c : cases) {
        const auto reply = fetch({{"Request", "downloadFile"},
                                  {"Params", {{"device", "1001"}, {"mode", "byPath"}, {"value", "/A/C.KVL"},
                                              {"offset", c.offset}}}});
        ASSERT_TRUE(reply.isFile) << reply.response.dump();
        EXPECT_TRUE(reply.ready) << c.offset;
        EXPECT_EQ(reply.bytes.size(), c.expected.size()) << c.offset;
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print both 300000-byte contents;
        // the size check above gives the useful hint.
        EXPECT_TRUE(reply.bytes == c.expected) << c.offset;
        EXPECT_EQ(reply.headers.at(1), (HeaderPair{"Content-Disposition", "attachment; filename=\"C.KVL\""}));
    }
    // Unlike a listing, downloads by path leave the instrument without a note.
    EXPECT_FALSE(noted("1001"));
}

TEST_F(FileActionsTest, DownloadRefusalsAreJsonReplies) {
    // A device of 0 counts as missing, and a request without a mode is answered as if the device
    // were unknown. The type in mode current must be upper case, though the listing's filter also
    // takes lower case.
    const struct {
        Json params;
        std::string message;
    } cases[] = {
        {Json::object(), "The \"device\" parameter is missing"},
        {{{"device", 0}, {"mode", "byPath"}}, "The \"device\" parameter is missing"},
        {{{"device", "9999"}, {"mode", "byPath"}, {"value", "/B.KVL"}}, "Device not found"},
        {{{"device", "1001"}, {"value", "/B.KVL"}}, "Device not found"},
        {{{"device", "1001"}, {"mode", "current"}, {"value", "kvl"}}, "in mode current value must be \"KVL\" or \"WAV\""},
        {{{"device", "1001"}, {"mode", "byPath"}, {"value", "/NOPE.KVL"}},
         "An unhandled error occurred during execution. Please try again!"},
    };
    for (const auto& c : cases) {
        const auto reply = fetch({{"Request", "downloadFile"}, {"Params", c.params}});
        EXPECT_FALSE(reply.isFile) << c.params.dump();
        EXPECT_EQ(reply.response["StatusMessage"], c.message) << c.params.dump();
    }
    // The client gets just a general message for the file that isn't there; the log has the
    // detail.
    EXPECT_TRUE(log.contains("Error download by path dwonload not started"));
    EXPECT_TRUE(log.contains("download file error dwonload not started"));
}

TEST_F(FileActionsTest, AnInstrumentLostDuringADownloadEndsItsReply) {
    const auto request = start({{"Request", "downloadFile"},
                                {"Params", {{"device", "1001"}, {"mode", "byPath"}, {"value", "/A/BIG.KVL"}}}});
    ASSERT_TRUE(request->isFile());
    // Makes sure that the transfer is under way before the plug is pulled. The wait also ends
    // after 10 seconds without bytes, so the next line checks that some came.
    request->waitForFileBytes(0, 10s);
    ASSERT_GE(request->fileChunkCount(), 1u);
    endpoint("1001").unplug();
    const auto reply = waitFor(request);
    // The reply has to end even though its file is incomplete, or whoever takes the chunks would
    // wait on.
    EXPECT_TRUE(reply.ready);
    // Fewer bytes than the file has prove that the link was lost in mid-transfer and not after it.
    EXPECT_LT(reply.bytes.size(), 2000000u);
}

TEST_F(FileActionsTest, ArchivesHoldTheFilesThatCanBeHad) {
    const auto reply = fetch({{"Request", "downloadFileList"},
                              {"Params", {{"device", 1001}, {"files", {"/B.KVL", "/A/Z.KVL", "/A/D.WAV"}}}}});
    ASSERT_TRUE(reply.isFile) << reply.response.dump();
    EXPECT_TRUE(reply.ready);
    EXPECT_TRUE(finishedArchive(reply.bytes));
    auto names = memberNames(reply.bytes);
    // Sorted because the test doesn't prescribe the order of members. Their names have lost the
    // leading slash.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A/D.WAV", "A/Z.KVL", "B.KVL"}));  // the empty file: a member of size 0
    // The first match is the name in the local header, as the central directory comes after the
    // members. The header starts 30 bytes before the name and holds the uncompressed size at
    // offset 22.
    const auto empty = reply.bytes.find("A/Z.KVL");
    ASSERT_NE(empty, Bytes::npos);
    EXPECT_EQ(reply.bytes.substr(empty - 30 + 22, 4), std::string(4, '\0'));  // its size in the local header
    EXPECT_EQ(reply.headers.at(1), (HeaderPair{"Content-Disposition", "attachment; filename=\"1001.zip\""}));

    // One missing file refuses the whole download, although B.KVL exists. The message names the
    // first one that is missing, not "/X/Y" as well.
    const auto missing = fetch({{"Request", "downloadFileList"},
                                {"Params", {{"device", "1001"}, {"files", {"/B.KVL", "/A/NOPE.KVL", "/X/Y"}}}}});
    EXPECT_FALSE(missing.isFile);
    EXPECT_EQ(missing.response["Status"], "error");
    EXPECT_EQ(missing.response["StatusMessage"], "File not found: /A/NOPE.KVL");

    // With omit set, files that can't be found are left out, even when they come first in the
    // list, and the archive is finished with the rest.
    const auto omitted = fetch({{"Request", "downloadFileList"},
                                {"Params", {{"device", "1001"}, {"files", {"/A/NOPE.KVL", "/X/Y", "/B.KVL"}},
                                            {"omit", true}}}});
    EXPECT_TRUE(omitted.ready);
    EXPECT_EQ(memberNames(omitted.bytes), std::vector<std::string>{"B.KVL"});

    const auto refused = fetch({{"Request", "downloadFileList"}, {"Params", {{"device", "1001"}}}});
    EXPECT_EQ(refused.response["StatusMessage"], "Missing files to download");
}

TEST_F(FileActionsTest, AnInstrumentLostDuringAnArchiveEndsTheReplyUnfinished) {
    const auto request = start({{"Request", "downloadFileList"},
                                {"Params", {{"device", "1001"}, {"files", {"/B.KVL", "/A/BIG.KVL", "/A/D.WAV"}}}}});
    ASSERT_TRUE(request->isFile());
    // BIG.KVL (16 blocks) is still being read once B.KVL's member is out.
    request->waitForFileBytes(0, 10s);
    // The first bytes may be no more than a member's header, so the pause gives the reading time
    // to get to the large file.
    std::this_thread::sleep_for(150ms);
    endpoint("1001").unplug();
    const auto reply = waitFor(request);
    EXPECT_TRUE(reply.ready);
    // Without the closing record the client can tell that the archive is incomplete, although the
    // reply itself has ended normally.
    EXPECT_FALSE(finishedArchive(reply.bytes));
}

TEST_F(FileActionsTest, DeletesOnTheInstrumentAndRefusesAnInstrumentThatIsNotConnected) {
    const Json deleted =
        run({{"Request", "deleteFile"}, {"Params", {{"device", 1001}, {"path", "/A/D.WAV"}}}});
    EXPECT_EQ(deleted["Status"], "ok") << deleted.dump();
    EXPECT_EQ(deleted["Response"], (Json{{"message", "File deleted successfully"}}));
    const auto commands = wire("1001");
    // The command on the wire carries the bare file name, without its folder.
    EXPECT_NE(std::find(commands.begin(), commands.end(), "#D,e,D.WAV;"), commands.end());
    // Lists the files again, because the reply alone would not prove that the file is gone from
    // the instrument.
    const Json listing = run({{"Request", "getFileList"}, {"Params", {{"devices", {"1001"}}}}});
    for (const auto& file : listing["Response"][0]["files"]) EXPECT_NE(file["name"], "/A/D.WAV");

    // An empty path is treated like a missing one. A file that doesn't exist gets the general
    // deletion error, not a message of its own.
    const struct {
        Json params;
        std::string message;
    } cases[] = {
        {{{"path", "/B.KVL"}}, "The \"device\" parameter is missing"},
        {{{"device", "1001"}, {"path", ""}}, "The \"path\" parameter is missing"},
        {{{"device", "9999"}, {"path", "/B.KVL"}}, "Device not found"},
        {{{"device", "1001"}, {"path", "/NOPE.KVL"}}, "error deleting file, is measurement stopped?"},
    };
    for (const auto& c : cases) {
        const Json reply = run({{"Request", "deleteFile"}, {"Params", c.params}});
        EXPECT_EQ(reply["StatusMessage"], c.message) << c.params.dump();
    }
}

// Uses the archive without an instrument. The inner blocks matter: they destroy the archive before
// its reply is examined, which is the one way the last case ends it.
TEST(StreamedArchive, EndsItsReplyOnceWhicheverWayItEnds) {
    auto finished = Request::create(Json{{"Request", "downloadFileList"}});
    {
        StreamedArchive archive(finished);
        archive.addMember("/A", "aa");
        // The size is announced before the data, and the two parts below add up to it: 3 + 3 = 6.
        archive.beginMember("/P", 6);
        EXPECT_GT(finished->fileChunkCount(), 1u) << "the member's header goes out before its data";
        archive.addToMember("pie");
        archive.addToMember("ces");
        archive.endMember();
        archive.addMember("/E", "");  // an empty file is a member too
        // Complete members don't end the reply; finish does.
        EXPECT_FALSE(finished->isReady());
        archive.finish();
        EXPECT_TRUE(finished->isReady());
        archive.finish();  // once only
    }
    Bytes bytes;
    for (std::size_t i = 0; i < finished->fileChunkCount(); ++i) bytes += *finished->fileChunk(i);
    EXPECT_EQ(memberNames(bytes), (std::vector<std::string>{"A", "P", "E"}));
    EXPECT_TRUE(finishedArchive(bytes));

    // One round calls abort, the other lets the archive go out of scope with 1 of 2 announced
    // bytes written. Both must end the reply and leave out the closing record, so that half a
    // member can't pass for a finished archive.
    for (const bool aborted : {true, false}) {
        auto dropped = Request::create(Json{{"Request", "downloadFileList"}});
        {
            StreamedArchive archive(dropped);
            archive.beginMember("/A", 2);
            archive.addToMember("a");
            if (aborted) archive.abort();
        }
        EXPECT_TRUE(dropped->isReady()) << aborted;
        Bytes partial;
        for (std::size_t i = 0; i < dropped->fileChunkCount(); ++i) partial += *dropped->fileChunk(i);
        EXPECT_FALSE(finishedArchive(partial)) << aborted;
    }
}

}  // namespace
}  // namespace quorral::test
