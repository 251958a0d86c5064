#include "dispatch/RenderedJson.h"

#include "dispatch/Request.h"
#include "common/jsonText.h"
#include "testSupport.h"
#include "uiTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quorral;
using quorral::test::EchoSetting;

namespace {

// Writes `value` through the writer's own calls, as an action writes rows.
void write(RenderedJson& out, const Json& value) {
    if (value.is_object()) {
        out.beginObject();
        for (auto it = value.begin(); it != value.end(); ++it) {
            out.key(it.key());
            write(out, it.value());
        }
        out.endObject();
    } else if (value.is_array()) {
        out.beginArray();
        for (const auto& element : value) write(out, element);
        out.endArray();
    } else if (value.is_string()) {
        out.text(value.get_ref<const std::string&>());
    } else if (value.is_number_integer()) {
        out.integer(value.get<long long>());
    } else if (value.is_null()) {
        out.null();
    } else {
        out.value(value);
    }
}

// Values with every kind of member, texts needing escapes in both
// notations, non-ASCII and invalid UTF-8, and one long enough to be logged
// by its length.
std::vector<Json> values() {
    Json many = Json::array();
    for (int i = 0; i < 300; ++i) many.push_back(Json{{"path", "/L001/\xc3\xa9\n'" + std::to_string(i)}, {"n", -i}});
    return {
        Json::array(),
        Json::object(),
        Json("it's \"x\" \\ \t\x01\x7f \xc2\x85 \xf0\x9f\x8e\xb5 \xff end"),
        Json{{"a", nullptr}, {"b", true}, {"c", 1.5}, {"d", Json::array({Json::object(), Json::array(), 7})}},
        Json{{"it's", "\"q\""}, {"caf\xc3\xa9", Json{{"x\ny", -9007199254740993LL}}}},
        // Texts the reply writes unchanged, one with a single quote.
        Json::array({"/L001/M000001.WAV", "it's plain", "", "~ printable !#$%&()*+,-./:;<=>?@[]^_`{|}"}),
        many,
    };
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (const auto& piece : pieces) text += piece;
    return text;
}

}  // namespace

// Written through the writer, a value has the reply text and the log
// notation (kept or counted) that the tree writers give it.
TEST(RenderedJson, WritesWhatTheTreeWritersWrite) {
    for (const Json& value : values()) {
        for (const std::size_t limit : {std::size_t{1}, std::size_t{40}, Request::logReplyLimit}) {
            RenderedJson byCalls(limit);
            write(byCalls, value);
            RenderedJson whole(limit);
            whole.value(value);
            RenderedJson written(limit);
            BoundedMapNotation notation(limit);
            notation.appendValue(value);
            written.written(replyText(value), notation);
            for (const RenderedJson* rendered : {&byCalls, &whole, &written}) {
                EXPECT_EQ(rendered->jsonText(), replyText(value)) << value.dump();
                EXPECT_EQ(rendered->jsonSize(), replyText(value).size());
                EXPECT_EQ(BoundedMapNotation(rendered->logText()).result(), mapNotationOrLength(value, limit))
                    << value.dump() << " limit " << limit;
                EXPECT_TRUE(rendered->closed());
                EXPECT_EQ(rendered->outermostValues(), 1u);
            }
        }
    }
}

// Values written already, short and long (a piece of their own), between
// others in a list give the list's text and notation.
TEST(RenderedJson, ValuesWrittenAlreadyTakeTheirPlaceInTheList) {
    Json longList = Json::array();
    for (int i = 0; i < 2000; ++i) longList.push_back(i % 3 == 0 ? Json(-0.5 * i) : i % 3 == 1 ? Json() : Json("N/A"));
    const Json list = Json::array({1, longList, "x", Json::array({true, 2.5}), Json::object({{"k", longList}})});
    RenderedJson rendered(Request::logReplyLimit);
    rendered.beginArray();
    for (const Json& element : list) {
        if (element.is_array()) {
            BoundedMapNotation notation(Request::logReplyLimit);
            notation.appendValue(element);
            rendered.written(replyText(element), notation);
        } else {
            rendered.value(element);
        }
    }
    rendered.endArray();
    EXPECT_EQ(rendered.jsonText(), replyText(list));
    EXPECT_EQ(BoundedMapNotation(rendered.logText()).result(), mapNotationOrLength(list, Request::logReplyLimit));
}

// Runs written apart and spliced into a list, by copy or by move, give the
// list written in one go; empty runs add nothing.
TEST(RenderedJson, SplicedRunsMakeTheWholeList) {
    const Json list = values().back();
    RenderedJson first(Request::logReplyLimit);
    RenderedJson empty(Request::logReplyLimit);
    RenderedJson second(Request::logReplyLimit);
    for (std::size_t i = 0; i < list.size(); ++i) write(i < 100 ? first : second, list[i]);
    EXPECT_EQ(first.outermostValues(), 100u);

    RenderedJson spliced(Request::logReplyLimit);
    spliced.beginArray().elements(empty).elements(first).elements(empty).elements(std::move(second)).endArray();
    EXPECT_EQ(spliced.jsonText(), replyText(list));
    EXPECT_EQ(BoundedMapNotation(spliced.logText()).result(), mapNotationOrLength(list, Request::logReplyLimit));
    // Taken out for sending, the pieces follow what was there before them.
    std::vector<std::string> pieces{"before"};
    std::move(spliced).movePiecesTo(pieces);
    EXPECT_EQ(joined(pieces), "before" + replyText(list));
    EXPECT_EQ(spliced.jsonSize(), 0u);

    RenderedJson small(Request::logReplyLimit);
    write(small, Json("a"));
    write(small, Json(1));
    RenderedJson shortList(Request::logReplyLimit);
    shortList.beginArray().elements(small).elements(small).endArray();
    EXPECT_EQ(shortList.jsonText(), R"(["a", 1, "a", 1])");
    EXPECT_EQ(BoundedMapNotation(shortList.logText()).result(), "['a', 1, 'a', 1]");
}

// Runs shared rather than copied (kept records) give the same text and log
// wherever they stand, spliced further or taken out for sending, and stay
// as they were.
TEST(RenderedJson, SharedRunsGiveTheTextOfCopiedOnes) {
    const Json list = values().back();
    auto first = std::make_shared<RenderedJson>(Request::logReplyLimit);
    auto second = std::make_shared<RenderedJson>(Request::logReplyLimit);
    for (std::size_t i = 0; i < list.size(); ++i) write(i < 100 ? *first : *second, list[i]);
    auto small = std::make_shared<RenderedJson>(Request::logReplyLimit);
    write(*small, Json("a"));
    const std::string firstText = first->jsonText();

    Json expected = Json::array({"a"});
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i == 100) expected.push_back(7);
        expected.push_back(list[i]);
    }
    expected.push_back("a");
    RenderedJson shared(Request::logReplyLimit);
    shared.beginArray().elements(small).elements(first);
    write(shared, Json(7));
    shared.elements(second).elements(small).endArray();
    EXPECT_EQ(shared.jsonText(), replyText(expected));
    EXPECT_EQ(shared.jsonSize(), replyText(expected).size());
    EXPECT_EQ(shared.firstJsonCharacter(), '[');
    EXPECT_EQ(BoundedMapNotation(shared.logText()).result(), mapNotationOrLength(expected, Request::logReplyLimit));

    RenderedJson outer(Request::logReplyLimit);
    outer.beginArray().elements(shared).elements(RenderedJson(shared)).endArray();
    EXPECT_EQ(outer.jsonText(), replyText(Json::array({expected, expected})));

    std::vector<std::string> pieces{"before"};
    std::move(shared).movePiecesTo(pieces);
    EXPECT_EQ(joined(pieces), "before" + replyText(expected));
    EXPECT_EQ(shared.jsonSize(), 0u);
    EXPECT_EQ(first->jsonText(), firstText);

    RenderedJson shortList(Request::logReplyLimit);
    shortList.beginArray().elements(small).elements(small).endArray();
    EXPECT_EQ(shortList.jsonText(), R"(["a", "a"])");
    EXPECT_EQ(BoundedMapNotation(shortList.logText()).result(), "['a', 'a']");
}

TEST(RenderedJson, RefusesMisplacedParts) {
    const auto fails = [](auto misuse) {
        RenderedJson out(Request::logReplyLimit);
        EXPECT_THROW(misuse(out), std::logic_error);
    };
    fails([](RenderedJson& out) { out.key("outside"); });
    fails([](RenderedJson& out) { out.beginObject().text("no key"); });
    fails([](RenderedJson& out) { out.beginObject().key("a").key("b"); });
    fails([](RenderedJson& out) { out.beginArray().endObject(); });
    fails([](RenderedJson& out) { out.endArray(); });
    fails([](RenderedJson& out) { out.beginObject().key("a").endObject(); });
    fails([](RenderedJson& out) {
        RenderedJson open(Request::logReplyLimit);
        open.beginArray();
        out.beginArray().elements(open);
    });
    fails([](RenderedJson& out) {
        RenderedJson two(Request::logReplyLimit);
        two.integer(1).integer(2);
        out.beginObject().key("a").elements(two);
    });
}

// A reply with a rendered member sends and logs what the same reply with the
// member as a tree does, wherever the member stands and whatever follows it.
TEST(RenderedJson, RequestRepliesAsWithTheTree) {
    for (const bool echo : {false, true}) {
        EchoSetting setting(echo);
        for (const Json& value : values()) {
            const Json command = Json{{"Request", "getFileListFromServer"}, {"Params", Json{{"it's", "\xc3\xa9"}}}};
            Request tree(command);
            Request rendered(command);
            Request taken(command);
            for (Request* request : {&tree, &rendered, &taken}) request->setResponseMember("Before", 1);
            tree.setResponseMember("Response", value);
            for (Request* request : {&rendered, &taken}) {
                RenderedJson member(Request::logReplyLimit);
                write(member, value);
                request->setRenderedResponseMember("Response", std::move(member));
            }
            for (Request* request : {&tree, &rendered, &taken}) {
                request->setResponseMember("After", "x");
                request->addError("an error");
            }
            EXPECT_EQ(rendered.get_response_to_send(), tree.get_response_to_send());
            EXPECT_EQ(rendered.get_response_to_send(), tree.get_response_to_send());
            // Taken in pieces, the reply is the same text, once.
            EXPECT_EQ(joined(taken.takeResponseToSend()), tree.get_response_to_send());
            EXPECT_THROW(taken.get_response_to_send(), std::logic_error);
            EXPECT_THROW(taken.takeResponseToSend(), std::logic_error);
            EXPECT_EQ(rendered.replyLogText(Request::logReplyLimit), tree.replyLogText(Request::logReplyLimit));
            EXPECT_EQ(rendered.replyLogText(1), tree.replyLogText(1));
            // Read back as a tree, a text's invalid UTF-8 is already replaced.
            EXPECT_EQ(replyText(rendered.get_response()), replyText(tree.get_response()));
        }
    }
}

// A rendered member becomes a tree again where the reply is changed under
// its key; a member set as a tree replaces it; one that holds a secret is
// masked in the log like a tree.
TEST(RenderedJson, RequestMemberChangedLaterOrMasked) {
    const auto rendered = [](const Json& value) {
        RenderedJson member(Request::logReplyLimit);
        member.value(value);
        return member;
    };
    Request merged(Json{{"Request", "x"}});
    merged.setRenderedResponseMember("Response", rendered(Json{{"a", 1}, {"b", Json{{"c", 2}}}}));
    merged.add_to_Response(Json{{"d", 4}}, {"Response", "b"});
    merged.appendResponseEntry("List", 1);
    merged.setRenderedResponseMember("List", rendered(Json::array({"r"})));
    merged.appendResponseEntry("List", 2);
    EXPECT_EQ(merged.get_response()["Response"], (Json{{"a", 1}, {"b", Json{{"c", 2}, {"d", 4}}}}));
    EXPECT_EQ(merged.get_response()["List"], Json::array({"r", 2}));

    EchoSetting noEcho(false);
    Request replaced(Json{{"Request", "x"}});
    replaced.setRenderedResponseMember("Response", rendered(Json::array({1})));
    replaced.setResponseMember("Response", "tree");
    EXPECT_EQ(replaced.get_response_to_send(), R"({"Request": "x", "Status": "ok", "Response": "tree"})");

    Request login(Json{{"Request", "login"}});
    login.setRenderedResponseMember("Response", rendered(Json{{"token", "secret-token"}}));
    login.process_response();
    EXPECT_EQ(login.replyLogText(Request::logReplyLimit).find("secret-token"), std::string::npos);
    EXPECT_NE(login.get_response_to_send().find("secret-token"), std::string::npos);

    RenderedJson two(Request::logReplyLimit);
    two.integer(1).integer(2);
    EXPECT_THROW(login.setRenderedResponseMember("Response", std::move(two)), std::invalid_argument);
    RenderedJson open(Request::logReplyLimit);
    open.beginArray();
    EXPECT_THROW(login.setRenderedResponseMember("Response", std::move(open)), std::invalid_argument);
}
