#include "UserInterface/webui/PageRenderer.h"

#include "testSupport.h"

#include <gtest/gtest.h>

namespace quorral {
namespace {

TEST(PageRenderer, EscapesEveryValueAndTheScriptBlockCannotBeClosed) {
    test::TempDir folder;
    folder.write("partials/head.html", "<title>{{version}}</title>");
    folder.write("page.html",
                 "{{> head}}<p>{{public_ip}}</p>{{#nowifi}}<i>no wifi</i>{{/nowifi}}<b>{{shownOnly}}</b>"
                 "<script type=\"application/json\">{{{pageData}}}</script>");
    const PageRenderer renderer(folder.path());
    const Json hostile = "<script>alert(1)</script>&\"'";
    const std::string page = renderer.render(
        "page.html", {{"version", "1<2"}, {"public_ip", hostile}, {"nowifi", true}, {"config", {{"x", hostile}}}},
        {{"shownOnly", "a<b"}});

    EXPECT_NE(page.find("<title>1&lt;2</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("<p>&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;"), std::string::npos) << page;
    EXPECT_NE(page.find("<i>no wifi</i>"), std::string::npos);
    // The JSON block holds exactly one closing tag: its own.
    const auto block = page.substr(page.find("application/json\">") + 18);
    EXPECT_EQ(block.find("</"), block.rfind("</script>"));
    const auto json = block.substr(0, block.rfind("</script>"));
    EXPECT_EQ(Json::parse(json)["config"]["x"], hostile);
    // A value for the text only is shown, escaped, and is not page data.
    EXPECT_NE(page.find("<b>a&lt;b</b>"), std::string::npos) << page;
    EXPECT_FALSE(Json::parse(json).contains("shownOnly"));
}

TEST(PageRenderer, AMissingTemplateFails) {
    test::TempDir folder;
    EXPECT_THROW(PageRenderer(folder.path()).render("none.html", Json::object()), std::runtime_error);
}

}  // namespace
}  // namespace quorral
