#include "common/mapNotation.h"

#include "common/secretMask.h"
#include "common/jsonText.h"

#include <gtest/gtest.h>

using namespace quorral;

// Texts in the log's map notation: the quote, and every character that is
// escaped, at the start, in the middle and at the end of a text.
TEST(MapNotation, QuotesAndEscapesTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain /L001/M1.WAV", "'plain /L001/M1.WAV'"},
        {"it's", "\"it's\""},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\\b", "'a\\\\b'"},
        {"\n\r\tx", "'\\n\\r\\tx'"},
        {std::string("x\x01y\x7f", 4), "'x\\x01y\\x7f'"},
        {"\xc2\x85z", "'\\x85z'"},
        {"\xc2\xa9 \xc3\xa9", "'\xc2\xa9 \xc3\xa9'"},
        {"end\xc2", "'end\xc2'"},
        {"lone \xed\xa0\x80 and \xed\xbf\xbf", "'lone \\ud800 and \\udfff'"},
        {"", "''"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(quotedText(text), shown) << text;
        EXPECT_EQ(mapNotation(Json(text)), shown) << text;
    }
}

// A device's text in a log line: as it came, without quotes, only what would
// break the line or reach a terminal escaped.
TEST(MapNotation, EscapedTextKeepsTheTextAndEscapesControlBytesOnly) {
    EXPECT_EQ(escapedText("Q,180,'x' \"y\",\x03" "3D\r\n"), "Q,180,'x' \"y\",\\x033D\\r\\n");
    EXPECT_EQ(escapedText("a\\b\t\xc2\x85\xc3\xa9"), "a\\\\b\\t\\x85\xc3\xa9");
    EXPECT_EQ(escapedText(""), "");
}

// Masking while writing gives what writing the masked copy gives, kept or
// counted alike.
TEST(MapNotation, MaskedNotationIsThatOfTheMaskedCopy) {
    const Json values[] = {
        Json::parse(R"({"Request": "x", "token": "t", "Params": {"a": [{"password": {"deep": 1}}, "password"]}})"),
        Json::parse(R"([{"newPassword2": null}, {"oldPassword": "*****"}, {"tokens": "kept"}])"),
        Json::parse(R"({"X-Quorral-Forward": "0123456789abcdef", "keyFile": "k", "n": 5})"),
        Json("password"),
    };
    for (const auto& value : values) {
        const std::string masked = mapNotation(maskedSecrets(value));
        EXPECT_EQ(maskedMapNotationOrLength(value, 1000), masked) << masked;
        EXPECT_EQ(maskedMapNotationOrLength(value, 10), std::to_string(characterCount(masked))) << masked;
    }
}

TEST(MapNotation, LongIntegersAreWrittenByTheirDigits) {
    EXPECT_EQ(mapNotation(Json{{"n", longInteger("-9223372036854775809")}}), "{'n': -9223372036854775809}");
}

// A long rendering is only counted, in characters, and the count is that of
// the full rendering.
TEST(MapNotation, LongRenderingsAreCountedNotKept) {
    Json value = Json::array();
    for (int i = 0; i < 200; ++i) value.push_back(Json{{"path", "/L001/\xc3\xa9\n'" + std::to_string(i)}, {"n", i}});
    const std::string full = mapNotation(value);
    EXPECT_EQ(mapNotationOrLength(value, full.size() + 1), full);
    EXPECT_EQ(mapNotationOrLength(value, 100), std::to_string(characterCount(full)));
}

// The characters of a quoted text are counted without writing it, as many
// as quotedText writes, whichever quote it takes and wherever an escape
// falls among the runs of plain text.
TEST(MapNotation, CountsQuotedTextsWithoutWritingThem) {
    const std::string texts[] = {
        "",
        "plain text longer than a word /L001/M000001.WAV",
        "it's plain text longer than a word",
        "it's \"quoted\" text longer than a word",
        "only \"double\" quotes in a longer text",
        "controls \x01\x02 and\x7f \n\r\t in the middle of a longer text\\",
        "C1 \xc2\x85 and \xc2\xa9 and \xc2 and end\xc2\x9f",
        "non-ASCII caf\xc3\xa9 \xf0\x9f\x8e\xb5 and invalid \xff\xfe\x80 bytes",
        "12345678'2345678\"2345678\\2345678\n",
        "lone surrogates \xed\xa0\x80 and \xed\xbf\xbf among text, and \xed\x9f\xbf is none",
    };
    for (const auto& text : texts) {
        EXPECT_EQ(quotedTextCharacters(text), characterCount(quotedText(text))) << text;
    }
}
