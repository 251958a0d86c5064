/*
 * Checks that staticFile() gives the canonical path of a file inside the folder and nothing for
 * paths that lead out of it, name a folder or cannot be decoded.
 */
#include "UserInterface/webui/StaticFiles.h"

#include "testSupport.h"

#include <gtest/gtest.h>

namespace quorral {
namespace {

TEST(StaticFiles, ServesFilesInsideTheFolderOnly) {
    test::TempDir root;
    root.write("static/css/app.css", "body{}");
    root.write("templates/index.html", "secret");
    std::filesystem::create_symlink(root / "templates", root / "static/out");
    const auto folder = root / "static";

    ASSERT_TRUE(staticFile(folder, "css/app.css"));
    EXPECT_EQ(*staticFile(folder, "css/app.css"), std::filesystem::canonical(root / "static/css/app.css"));
    EXPECT_TRUE(staticFile(folder, "css/%61pp.css"));
    // The file behind out/index.html exists, so it is refused for where the link leads.
    // css/app.css%00 ends in an encoded zero byte, at which a C string would stop and name the
    // real style sheet.
    for (const char* refused : {"../templates/index.html", "css/../../templates/index.html", "%2e%2e/templates/index.html",
                                "/etc/passwd", "out/index.html", "css", "missing.js", "css/app.css%00", "%zz"}) {
        EXPECT_FALSE(staticFile(folder, refused)) << refused;
    }
    EXPECT_EQ(contentTypeOf("a/app.css"), "text/css; charset=utf-8");
    EXPECT_EQ(contentTypeOf("x.png"), "image/png");
    EXPECT_EQ(fileReply(std::nullopt).status, 404u);
}

}  // namespace
}  // namespace quorral
