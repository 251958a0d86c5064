/*
 * Two tests ask a KeptFiles object for files through reply() and look at the status, the headers
 * and the shared bytes that come back. The first changes the folder on disk between requests to
 * the same object, so the order of its steps matters. The second sets small limits and checks
 * after each request that size() stays within them while the bytes are still right.
 */
#include "UserInterface/webui/keptFiles.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorral {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A reply without shared bytes gives an empty string, so a refused request shows as a failed
// comparison and not as a null dereference.
std::string bytesOf(const WebReply& reply) { return reply.shared ? *reply.shared : std::string(); }

TEST(KeptFiles, AKeptFileIsServedOnlyWhileItsPathLeadsToTheSameUnchangedFile) {
    test::TempDir root;
    root.write("static/js/a.js", "first");
    root.write("static/b.css", "b");
    root.write("elsewhere/secret.js", "secret");
    root.write("static/real/c.js", "inside");
    fs::create_directory_symlink(root / "static/real", root / "static/link");
    KeptFiles files(root / "static");

    const auto first = files.reply("js/a.js");
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(bytesOf(first), "first");
    EXPECT_EQ(first.headers.at("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(first.headers.at("Cache-Control"), "no-cache");
    EXPECT_EQ(first.headers.at("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(bytesOf(files.reply("js/%61.js")), "first");
    EXPECT_EQ(bytesOf(files.reply("link/c.js")), "inside");

    // The same size, a later time: the new bytes.
    std::this_thread::sleep_for(10ms);
    // Both texts have five bytes, so the size cannot tell them apart; the pause before this write
    // gives the file a later time.
    root.write("static/js/a.js", "other");
    EXPECT_EQ(bytesOf(files.reply("js/a.js")), "other");
    // Replaced by another file.
    fs::rename(root / "static/b.css", root / "static/b.old");
    root.write("static/b.css", "B");
    EXPECT_EQ(bytesOf(files.reply("b.css")), "B");
    // A link inside the folder that now leads out of it.
    fs::remove(root / "static/link");
    fs::create_directory_symlink(root / "elsewhere", root / "static/link");
    // This file exists, so the 404 below comes from where the link now leads and not from a
    // missing file.
    root.write("elsewhere/c.js", "outside");
    EXPECT_EQ(files.reply("link/c.js").status, 404u);
    // Gone.
    fs::remove(root / "static/js/a.js");
    EXPECT_EQ(files.reply("js/a.js").status, 404u);
    // In order: a climb out of the folder, the same climb with encoded dots, a folder in place of
    // a file, and a percent sign without hex digits.
    for (const char* refused : {"../elsewhere/secret.js", "%2e%2e/elsewhere/secret.js", "js", "%zz"}) {
        EXPECT_EQ(files.reply(refused).status, 404u) << refused;
    }
}

TEST(KeptFiles, KeepsFilesWithinItsBounds) {
    test::TempDir root;
    root.write("static/large.js", std::string(101, 'x'));
    // Each file is filled with its own letter, a to f, so bytes served from the wrong file would
    // show.
    for (int i = 0; i < 6; ++i) root.write("static/f" + std::to_string(i) + ".js", std::string(40, 'a' + i));
    KeptFiles::Limits limits;
    limits.files = 4;
    limits.bytesPerFile = 100;
    limits.bytes = 100;
    KeptFiles files(root / "static", limits);

    // Over the bound per file: sent as it is read.
    const auto large = files.reply("large.js");
    EXPECT_FALSE(large.shared);
    ASSERT_TRUE(large.file);
    EXPECT_EQ(large.file->size(), 101u);
    EXPECT_EQ(files.size(), 0u);
    for (int i = 0; i < 6; ++i) {
        const auto reply = files.reply("f" + std::to_string(i) + ".js");
        EXPECT_EQ(bytesOf(reply), std::string(40, 'a' + i));
        EXPECT_LE(files.size(), 2u);  // 100 bytes hold two of 40
    }
    limits.bytes = 1000;
    // The six files need 240 of 1000 bytes, so here the limit of four files is reached first.
    KeptFiles many(root / "static", limits);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(bytesOf(many.reply("f" + std::to_string(i) + ".js")), std::string(40, 'a' + i));
        EXPECT_LE(many.size(), 4u);
    }
}

}  // namespace
}  // namespace quorral
