/*
 * Compares the pages that PageRenderer makes from templates on disk with expected text and with
 * freshRender(), which runs the mustache engine on the same files from scratch. Values reach a
 * page in two ways: one by one in the text, where they are escaped, and together as a JSON block
 * named pageData. Most tests call one renderer repeatedly while values or files change between the
 * calls, so a page or template kept too long shows as a difference, and the order of edits and
 * renders matters.
 */
#include "UserInterface/webui/PageRenderer.h"

#include "testSupport.h"

#include <gtest/gtest.h>
#include <kainjow/mustache.hpp>

#include <filesystem>
#include <vector>

namespace quorral {
namespace {

TEST(PageRenderer, EscapesEveryValueAndTheScriptBlockCannotBeClosed) {
    test::TempDir folder;
    folder.write("partials/head.html", "<title>{{version}}</title>");
    // Double braces escape a value for HTML, while triple braces insert it as it is. The text of
    // pageData must therefore already be fit for a script element when it reaches the template.
    folder.write("page.html",
                 "{{> head}}<p>{{public_ip}}</p>{{#nowifi}}<i>no wifi</i>{{/nowifi}}<b>{{shownOnly}}</b>"
                 "<script type=\"application/json\">{{{pageData}}}</script>");
    const PageRenderer renderer(folder.path());
    // Holds characters that HTML escaping replaces, and a closing script tag that would end the
    // JSON block early if it arrived there unchanged.
    const Json hostile = "<script>alert(1)</script>&\"'";
    const std::string page = renderer.render(
        "page.html", {{"version", "1<2"}, {"public_ip", hostile}, {"nowifi", true}, {"config", {{"x", hostile}}}},
        {{"shownOnly", "a<b"}});

    EXPECT_NE(page.find("<title>1&lt;2</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("<p>&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;"), std::string::npos) << page;
    EXPECT_NE(page.find("<i>no wifi</i>"), std::string::npos);
    // The JSON block holds exactly one closing tag: its own.
    const auto block = page.substr(page.find("application/json\">") + 18);
    // If the first closing sequence is also the last closing script tag, the hostile value has
    // added none before it.
    EXPECT_EQ(block.find("</"), block.rfind("</script>"));
    const auto json = block.substr(0, block.rfind("</script>"));
    // Making the JSON fit for the script element must not change its meaning: parsing gives back
    // the very same string.
    EXPECT_EQ(Json::parse(json)["config"]["x"], hostile);
    // A value for the text only is shown, escaped, and is not page data.
    EXPECT_NE(page.find("<b>a&lt;b</b>"), std::string::npos) << page;
    EXPECT_FALSE(Json::parse(json).contains("shownOnly"));
}

TEST(PageRenderer, AMissingTemplateFails) {
    test::TempDir folder;
    EXPECT_THROW(PageRenderer(folder.path()).render("none.html", Json::object()), std::runtime_error);
}

// The page as the engine renders it from the files, parsed afresh and with
// its partials given to the engine: what a kept template must give too.
std::string freshRender(const std::filesystem::path& folder, const std::string& name, const Json& variables) {
    using kainjow::mustache::data;
    kainjow::mustache::mustache page(test::readFile(folder / name));
    data context;
    // Booleans stay booleans so that they can open or shut sections, and null becomes false, which
    // keeps its section shut. Numbers, arrays and objects go in as their JSON text, so the number
    // 8001 becomes the string 8001.
    for (const auto& [key, value] : variables.items()) {
        if (value.is_boolean()) context.set(key, data(value.get<bool>()));
        else if (value.is_string()) context.set(key, value.get<std::string>());
        else if (value.is_null()) context.set(key, data(false));
        else context.set(key, value.dump());
    }
    context.set("pageData", jsonForScriptBlock(variables));
    std::error_code ec;
    // With the error code passed in, a folder without partials makes an empty loop; without it the
    // iterator would throw.
    for (const auto& entry : std::filesystem::directory_iterator(folder / "partials", ec)) {
        const std::string text = test::readFile(entry.path());
        // A partial goes by its file name without the extension, so head.html answers {{> head}}.
        // The lambda holds its own copy of the text because it runs later, inside render(), when
        // the loop variable is gone.
        context.set(entry.path().stem().string(), kainjow::mustache::partial([text] { return text; }));
    }
    return page.render(context);
}

TEST(PageRenderer, KeptTemplatesRenderByteForByteAsTheEngineDoesFromTheFiles) {
    const Json hostile = "<b>&\"'</b>";
    // Between them the sets hold both booleans, nulls, a number, a nested object and hostile text.
    // The second one lacks request_ip, serial and config, so names without a value are covered
    // too.
    const std::vector<Json> variableSets = {
        {{"version", "1.2.3"}, {"port", "8000"}, {"nowifi", true}, {"public_ip", nullptr}, {"request_ip", "10.0.0.1"},
         {"config", {{"app", {{"x", hostile}}}}}, {"client_type", "local"}, {"serial", "UNKNOWN"},
         {"websocketPort", 8001}},
        {{"version", hostile}, {"port", "3000"}, {"nowifi", false}, {"public_ip", "203.0.113.7"},
         {"client_type", "hotspot"}, {"websocketPort", nullptr}},
    };
    // The shipped pages.
    const std::filesystem::path shipped = std::filesystem::path(QUORRAL_SOURCE_ASSETS) / "templates";
    const PageRenderer renderer(shipped);
    int pages = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(shipped)) {
        const auto relative = std::filesystem::relative(entry.path(), shipped);
        // Partials are parts of pages and not rendered by themselves; the first component of the
        // relative path tells them apart.
        if (!entry.is_regular_file() || *relative.begin() == "partials") continue;
        ++pages;
        // Each set of values twice, in turn: a page kept from the values
        // before is never given for other values.
        for (int twice = 0; twice < 2; ++twice) {
            for (const auto& variables : variableSets) {
                EXPECT_EQ(renderer.render(relative.string(), variables), freshRender(shipped, relative.string(), variables))
                    << relative;
            }
        }
    }
    // Keeps the comparison above from passing because the folder held few pages or none.
    EXPECT_GE(pages, 5);
    // Values for the page's text only count as well.
    const auto& main = variableSets.front();
    const std::string one = renderer.render("index.html", main, {{"announcedSerial", "S1"}});
    // Only the third argument differs from the call before, so S1 in this page would mean that the
    // earlier page was given again.
    const std::string two = renderer.render("index.html", main, {{"announcedSerial", "S2"}});
    EXPECT_NE(one.find("S1"), std::string::npos);
    EXPECT_NE(two.find("S2"), std::string::npos);
    EXPECT_EQ(two.find("S1"), std::string::npos);

    // Partials in sections, within partials, with blanks in their tags, on
    // lines of their own, unknown ones, and a template of its own delimiters.
    test::TempDir folder;
    folder.write("partials/inner.html", "<i>{{version}}</i>\n");
    folder.write("partials/outer.html", "  {{#nowifi}}\n[{{> inner}}]\n  {{/nowifi}}\n{{>inner}}");
    folder.write("partials/self.html", "x{{> self}}");
    folder.write("page.html", "a\n  {{> outer}}\n{{#port}}{{>  inner  }}{{/port}}{{> none}}|{{> self}}\n\t{{> inner}}\nb");
    // The first tag changes the delimiters to <% and %>. From there on {{> inner}} is plain text,
    // and <%> inner %> is the tag that brings in the partial.
    folder.write("delims.html", "{{=<% %>=}}<% version %> <%> inner %>{{> inner}}");
    const PageRenderer edges(folder.path());
    for (const auto& variables : variableSets) {
        for (const std::string name : {"page.html", "delims.html"}) {
            const std::string kept = edges.render(name, variables);
            // In page.html the bar stands right before the partial that holds itself, so eight x
            // after it mean at least eight levels were expanded. That render() returns at all
            // shows that the nesting comes to an end.
            if (name == "page.html") {
                // The engine itself recurses without end on a partial that holds itself.
                EXPECT_NE(kept.find("|xxxxxxxx"), std::string::npos) << kept;
                continue;
            }
            EXPECT_EQ(kept, freshRender(folder.path(), name, variables));
        }
    }
    // Once the partial no longer holds itself, the engine can render page.html and the whole text
    // can be compared. The same renderer has used the old partial, so it must also notice this
    // edit.
    folder.write("partials/self.html", "x");
    for (const auto& variables : variableSets) EXPECT_EQ(edges.render("page.html", variables), freshRender(folder.path(), "page.html", variables));
}

TEST(PageRenderer, AnEditedTemplateOrPartialShowsAtTheNextRender) {
    test::TempDir folder;
    folder.write("partials/head.html", "<h>{{version}}</h>");
    folder.write("page.html", "{{> head}}<p>one</p>");
    const PageRenderer renderer(folder.path());
    const Json variables = {{"version", "7"}};
    EXPECT_EQ(renderer.render("page.html", variables), "<h>7</h><p>one</p>");
    // The new text has another length, so the edit can be told by size even if both writes carry
    // the same file time.
    folder.write("page.html", "{{> head}}<p>two, longer</p>");
    EXPECT_EQ(renderer.render("page.html", variables), "<h>7</h><p>two, longer</p>");
    // Only the partial changes here. Looking at page.html alone would miss it and give the old
    // head.
    folder.write("partials/head.html", "<head>{{version}}</head>");
    EXPECT_EQ(renderer.render("page.html", variables), "<head>7</head><p>two, longer</p>");
    folder.write("partials/more.html", "+");
    folder.write("page.html", "{{> head}}{{> more}}");
    EXPECT_EQ(renderer.render("page.html", variables), "<head>7</head>+");
    // A removed partial renders as nothing, like an unknown one, whereas the removed page below
    // throws. Text kept from earlier renders must not stand in for either.
    std::filesystem::remove(folder.path() / "partials" / "more.html");
    EXPECT_EQ(renderer.render("page.html", variables), "<head>7</head>");
    std::filesystem::remove(folder.path() / "page.html");
    EXPECT_THROW(renderer.render("page.html", variables), std::runtime_error);
}

}  // namespace
}  // namespace quorral
