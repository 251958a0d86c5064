// Expected texts are the exact bytes clients and stored files rely on; for
// invalid UTF-8 the maximal-subpart replacement rule.
#include "common/jsonText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

using quorral::fileText;
using quorral::Json;
using quorral::parseJson;
using quorral::replyText;
using quorral::toValidUtf8;

namespace {

// The input is a std::string because some cases hold a NUL byte, which would end a C string early.
// One expected text serves both writers, as a lone string has nothing to indent.
struct TextCase {
    std::string input;
    std::string expected;
};

// Shows bytes as lowercase hex pairs with a space after each, so a failure message can name
// control or ill-formed bytes without printing them raw: the bytes C3 A9 come out as "c3 a9 ".
std::string hexBytes(const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // The loop variable has to be unsigned. As a signed char, C3 would be -61, and shifting that
    // right by 4 gives -4, an index in front of the digit table.
    for (unsigned char c : s) {
        out += hex[c >> 4];
        out += hex[c & 15];
        out += ' ';
    }
    return out;
}

}  // namespace

TEST(JsonTextEscapes, ControlCharactersQuoteBackslashAndDelete) {
    const TextCase cases[] = {
        {std::string(1, '\0'), R"("\u0000")"},
        {"\x01", R"("\u0001")"},
        {"\x02", R"("\u0002")"},
        {"\x03", R"("\u0003")"},
        {"\x04", R"("\u0004")"},
        {"\x05", R"("\u0005")"},
        {"\x06", R"("\u0006")"},
        {"\x07", R"("\u0007")"},
        {"\x08", R"("\b")"},
        {"\x09", R"("\t")"},
        {"\x0a", R"("\n")"},
        {"\x0b", R"("\u000b")"},
        {"\x0c", R"("\f")"},
        {"\x0d", R"("\r")"},
        {"\x0e", R"("\u000e")"},
        {"\x0f", R"("\u000f")"},
        {"\x10", R"("\u0010")"},
        {"\x11", R"("\u0011")"},
        {"\x12", R"("\u0012")"},
        {"\x13", R"("\u0013")"},
        {"\x14", R"("\u0014")"},
        {"\x15", R"("\u0015")"},
        {"\x16", R"("\u0016")"},
        {"\x17", R"("\u0017")"},
        {"\x18", R"("\u0018")"},
        {"\x19", R"("\u0019")"},
        {"\x1a", R"("\u001a")"},
        {"\x1b", R"("\u001b")"},
        {"\x1c", R"("\u001c")"},
        {"\x1d", R"("\u001d")"},
        {"\x1e", R"("\u001e")"},
        {"\x1f", R"("\u001f")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\x7f", R"("\u007f")"},
        {"/", R"("/")"},
        {"", R"("")"},
        {" ~", R"(" ~")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"line1\r\nline2\ttab", R"("line1\r\nline2\ttab")"},
        {std::string("nul\0inside", 10), R"("nul\u0000inside")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replyText(Json(c.input)), c.expected) << hexBytes(c.input);
        EXPECT_EQ(fileText(Json(c.input)), c.expected) << hexBytes(c.input);
    }
}

TEST(JsonTextEscapes, NonAsciiBecomesLowercaseUnicodeEscapes) {
    // Characters up to U+FFFF take one escape, those above it a surrogate pair. For U+1F600,
    // subtracting 0x10000 leaves 0xF600; its upper ten bits, 0x3D, give d83d and its lower ten,
    // 0x200, give de00. The literal before the C is split because a hex escape swallows as many
    // hex digits as follow it.
    const TextCase cases[] = {
        {"\xc2\x80", R"("\u0080")"},                  // smallest 2-byte
        {"\xc3\xa9", R"("\u00e9")"},                  // é
        {"\xdf\xbf", R"("\u07ff")"},                  // largest 2-byte
        {"\xe0\xa0\x80", R"("\u0800")"},              // smallest 3-byte
        {"\xe2\x82\xac", R"("\u20ac")"},              // €
        {"\xed\x9f\xbf", R"("\ud7ff")"},              // just below the surrogates
        {"\xee\x80\x80", R"("\ue000")"},              // just above the surrogates
        {"\xef\xbf\xbd", R"("\ufffd")"},              // a real U+FFFD
        {"\xef\xbf\xbf", R"("\uffff")"},              // largest 3-byte
        {"\xf0\x90\x80\x80", R"("\ud800\udc00")"},    // smallest 4-byte
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},    // emoji
        {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},    // U+10FFFF
        {"m/s\xc2\xb2", R"("m/s\u00b2")"},
        {"\xc2\xb0" "C", R"("\u00b0C")"},
        {"\xce\xa9 \xc2\xb7 \xc2\xb5Pa", R"("\u03a9 \u00b7 \u00b5Pa")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replyText(Json(c.input)), c.expected) << hexBytes(c.input);
        EXPECT_EQ(fileText(Json(c.input)), c.expected) << hexBytes(c.input);
    }
}

namespace {

// Ill-formed UTF-8: the input, the writers' text and toValidUtf8's bytes.
struct InvalidCase {
    std::string input;
    std::string written;
    std::string cleaned;
};

// U+FFFD in UTF-8, as a literal to splice into other literals.
#define FFFD "\xef\xbf\xbd"

// Bytes that begin a well-formed sequence and are then cut off count as one subpart; a byte that
// can't continue what precedes it starts afresh. So E2 82 gives one U+FFFD, but E0 80 80 gives
// three: E0 must be followed by A0 to BF, which leaves E0 alone and then two stray continuations.
// In the last row F1 80 80, E1 80 and C2 are three cut-off starts.
const InvalidCase kInvalidCases[] = {
    {"\x80", R"("\ufffd")", FFFD},                                     // lone continuation
    {"a\x80" "b", R"("a\ufffdb")", "a" FFFD "b"},
    {"\xbf\xbf", R"("\ufffd\ufffd")", FFFD FFFD},                   // two lone continuations
    {"\xe2\x82", R"("\ufffd")", FFFD},                                 // truncated 3-byte at the end
    {"\xe2\x82" "A", R"("\ufffdA")", FFFD "A"},                      // truncated 3-byte before ASCII
    {"\xe2" "A", R"("\ufffdA")", FFFD "A"},
    {"\xc0\x80", R"("\ufffd\ufffd")", FFFD FFFD},                   // overlong 2-byte NUL
    {"\xc1\xbf", R"("\ufffd\ufffd")", FFFD FFFD},                   // overlong 2-byte
    {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")", FFFD FFFD FFFD},  // overlong 3-byte
    {"\xe0\x9f\xbf", R"("\ufffd\ufffd\ufffd")", FFFD FFFD FFFD},
    {"\xf0\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", FFFD FFFD FFFD FFFD},  // overlong 4-byte
    {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")", FFFD FFFD FFFD FFFD},
    {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", FFFD FFFD FFFD FFFD},  // above U+10FFFF
    {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", FFFD FFFD FFFD FFFD},  // F5 lead
    {"\xf8", R"("\ufffd")", FFFD},
    {"\xfe\xff", R"("\ufffd\ufffd")", FFFD FFFD},
    {"\xf0\x9f\x98", R"("\ufffd")", FFFD},                             // truncated 4-byte at the end
    {"\xf0\x9f\x98" "A", R"("\ufffdA")", FFFD "A"},
    {"\xf0\x9f" "A", R"("\ufffdA")", FFFD "A"},
    {"\xc3", R"("\ufffd")", FFFD},                                     // truncated 2-byte at the end
    {"\xc3\xc3\xa9", R"("\ufffd\u00e9")", FFFD "\xc3\xa9"},
    {"x\xe2\x82\xe2\x82\xacy", R"("x\ufffd\u20acy")", "x" FFFD "\xe2\x82\xacy"},
    {"\xf1\x80\x80\xe1\x80\xc2", R"("\ufffd\ufffd\ufffd")", FFFD FFFD FFFD},
};

}  // namespace

TEST(JsonTextInvalidUtf8, WritersReplaceEachMaximalSubpart) {
    for (const auto& c : kInvalidCases) {
        // nlohmann's own dump() throws on ill-formed UTF-8 by default, so not throwing is checked
        // apart from the text.
        EXPECT_NO_THROW(replyText(Json(c.input))) << hexBytes(c.input);
        EXPECT_EQ(replyText(Json(c.input)), c.written) << hexBytes(c.input);
        EXPECT_EQ(fileText(Json(c.input)), c.written) << hexBytes(c.input);
    }
}

// An encoded surrogate is what the command reader keeps for the escape of a
// lone surrogate: the writers give the escape back, while toValidUtf8 (the
// rule for text to be stored or compared) still takes it as ill-formed.
TEST(JsonTextInvalidUtf8, WritersWriteEncodedSurrogatesAsTheirEscapes) {
    const InvalidCase cases[] = {
        {"\xed\xa0\x80", R"("\ud800")", FFFD FFFD FFFD},
        {"\xed\xbf\xbf", R"("\udfff")", FFFD FFFD FFFD},
        {"a\xed\xb0\x80" "b", R"("a\udc00b")", "a" FFFD FFFD FFFD "b"},
        {"\xed\xa0\x80\xed\xb0\x80", R"("\ud800\udc00")", FFFD FFFD FFFD FFFD FFFD FFFD},  // CESU-8 pair
        {"\xed\xa0", R"("\ufffd\ufffd")", FFFD FFFD},  // cut short: no surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replyText(Json(c.input)), c.written) << hexBytes(c.input);
        EXPECT_EQ(fileText(Json(c.input)), c.written) << hexBytes(c.input);
        // Both sides go through hexBytes so that a mismatch prints as readable byte values.
        EXPECT_EQ(hexBytes(toValidUtf8(c.input)), hexBytes(c.cleaned)) << hexBytes(c.input);
        EXPECT_FALSE(quorral::isValidUtf8(c.input)) << hexBytes(c.input);
    }
}

TEST(JsonTextInvalidUtf8, ToValidUtf8UsesTheSameRule) {
    for (const auto& c : kInvalidCases) {
        EXPECT_EQ(hexBytes(toValidUtf8(c.input)), hexBytes(c.cleaned)) << hexBytes(c.input);
        EXPECT_FALSE(quorral::isValidUtf8(c.input)) << hexBytes(c.input);
        // Cleaning has to end in well-formed text, so that a second pass would find nothing more
        // to replace.
        EXPECT_TRUE(quorral::isValidUtf8(c.cleaned)) << hexBytes(c.input);
        // The cleaned text writes the same as the raw one.
        EXPECT_EQ(replyText(Json(toValidUtf8(c.input))), c.written) << hexBytes(c.input);
    }
}

TEST(JsonTextInvalidUtf8, ToValidUtf8KeepsValidText) {
    // Valid text must come back byte for byte: the empty string, a NUL in the middle (3 + 1 + 6 =
    // 10 bytes), DEL, a genuine U+FFFD, and U+10FFFF, whose F4 8F lies just below the first
    // refused pair, F4 90.
    const std::string valid[] = {
        "",
        "plain ASCII with \t and \x7f",
        std::string("nul\0inside", 10),
        "m/s\xc2\xb2 \xc2\xb0" "C \xe2\x82\xac \xef\xbf\xbd \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
    };
    for (const auto& s : valid) EXPECT_EQ(toValidUtf8(s), s) << hexBytes(s);
}

TEST(JsonTextInvalidUtf8, InKeysToo) {
    Json v = Json::object();
    v["k\xff"] = "v\xe0\x80\x80";
    EXPECT_EQ(replyText(v), R"({"k\ufffd": "v\ufffd\ufffd\ufffd"})");
    EXPECT_EQ(fileText(v), "{\n    \"k\\ufffd\": \"v\\ufffd\\ufffd\\ufffd\"\n}");
}

TEST(JsonTextStructure, SmallValuesInBothForms) {
    // The reply form stays on one line with a space after each comma and colon. The file form puts
    // one member or element on a line, four spaces deeper per level, and ends without a newline.
    // Empty containers stay closed up as {} or [] in both, and a bare scalar reads the same in
    // both.
    const struct {
        const char* json;
        const char* reply;
        const char* file;
    } cases[] = {
        {"{}", "{}", "{}"},
        {"[]", "[]", "[]"},
        {R"({"a": {}})", R"({"a": {}})", "{\n    \"a\": {}\n}"},
        {"[[]]", "[[]]", "[\n    []\n]"},
        {"[{}]", "[{}]", "[\n    {}\n]"},
        {R"({"a": []})", R"({"a": []})", "{\n    \"a\": []\n}"},
        {"[[], []]", "[[], []]", "[\n    [],\n    []\n]"},
        {"1", "1", "1"},
        {R"("x")", R"("x")", R"("x")"},
        {"null", "null", "null"},
        {"true", "true", "true"},
        {R"({"z": 1, "a": 2, "m": 3})", R"({"z": 1, "a": 2, "m": 3})",
         "{\n    \"z\": 1,\n    \"a\": 2,\n    \"m\": 3\n}"},
        {R"({"a": 1, "b": {}, "c": [1, "x"]})", R"({"a": 1, "b": {}, "c": [1, "x"]})",
         "{\n    \"a\": 1,\n    \"b\": {},\n    \"c\": [\n        1,\n        \"x\"\n    ]\n}"},
    };
    for (const auto& c : cases) {
        const Json v = parseJson(c.json);
        EXPECT_EQ(replyText(v), c.reply) << c.json;
        EXPECT_EQ(fileText(v), c.file) << c.json;
    }
}

TEST(JsonTextStructure, EmptyContainersBuiltInCode) {
    EXPECT_EQ(replyText(Json::object()), "{}");
    EXPECT_EQ(replyText(Json::array()), "[]");
    EXPECT_EQ(fileText(Json::object()), "{}");
    EXPECT_EQ(fileText(Json::array()), "[]");
    // As members, too, empty containers made in code must look like parsed ones, with no line
    // break between the brackets in the file form.
    Json v = Json::object();
    v["o"] = Json::object();
    v["a"] = Json::array();
    EXPECT_EQ(replyText(v), R"({"o": {}, "a": []})");
    EXPECT_EQ(fileText(v), "{\n    \"o\": {},\n    \"a\": []\n}");
}

TEST(JsonTextStructure, KeyOrderIsInsertionOrder) {
    Json v = Json::object();
    // A map sorted by bytes would put Alpha first and zeta last. Keys that differ only in case are
    // separate entries, so Alpha goes to the end, while the second write to alpha turns 2 into 5
    // in second place.
    v["zeta"] = 1;
    v["alpha"] = 2;
    v["mid"] = 3;
    v["Alpha"] = 4;
    v["alpha"] = 5;  // replacing a value keeps its place
    EXPECT_EQ(replyText(v), R"({"zeta": 1, "alpha": 5, "mid": 3, "Alpha": 4})");
    EXPECT_EQ(replyText(parseJson(R"({"b": 1, "a": {"y": 1, "x": 2}})")),
              R"({"b": 1, "a": {"y": 1, "x": 2}})");
}

TEST(JsonTextStructure, ScalarsInsideContainers) {
    const double inf = std::numeric_limits<double>::infinity();
    Json a = Json::array();
    // The integers cover signed, unsigned and plain int arguments and reach both ends: the least
    // int64 value and the greatest uint64 value, which neither an int64 nor a double could hold
    // exactly.
    a.push_back(std::int64_t{-5});
    a.push_back(std::uint64_t{7});
    a.push_back(3);
    a.push_back(std::numeric_limits<std::int64_t>::min());
    a.push_back(std::numeric_limits<std::uint64_t>::max());
    // A double with a whole value keeps its .0, so a reader still sees a floating-point number,
    // and -0.0 keeps its sign. Exponents carry a sign and at least two digits, as in 1e-05.
    a.push_back(5.0);
    a.push_back(0.1);
    a.push_back(1e-05);
    a.push_back(1e+16);
    a.push_back(-0.0);
    // JSON has no notation for NaN and the infinities; the writers emit bare words for them
    // instead of null or an error.
    a.push_back(std::numeric_limits<double>::quiet_NaN());
    a.push_back(inf);
    a.push_back(-inf);
    a.push_back(true);
    a.push_back(false);
    a.push_back(nullptr);
    a.push_back("s");
    EXPECT_EQ(replyText(a),
              "[-5, 7, 3, -9223372036854775808, 18446744073709551615, 5.0, 0.1, 1e-05, 1e+16, -0.0, "
              "NaN, Infinity, -Infinity, true, false, null, \"s\"]");
    EXPECT_EQ(fileText(a),
              "[\n    -5,\n    7,\n    3,\n    -9223372036854775808,\n    18446744073709551615,\n"
              "    5.0,\n    0.1,\n    1e-05,\n    1e+16,\n    -0.0,\n    NaN,\n    Infinity,\n"
              "    -Infinity,\n    true,\n    false,\n    null,\n    \"s\"\n]");
}

namespace {

// Builds a fresh value on each call, so the round-trip test can change its copy without touching
// what the exact-form tests see.
Json instrumentSample() {
    Json v = parseJson(
        R"({"name": "SLM-1", "serial": 12345, "neg": -7, "min": -9223372036854775808, )"
        R"("big": 18446744073709551615, "ok": true, "bad": false, "none": null, )"
        R"("floats": [5.0, 0.1, 1e-05, 1e+16, -0.0, 94.5, 1.5e300], )"
        R"("results": [{"name": "LAeq", "value": 61.2, "unit": "dB"}, )"
        R"({"name": "a/rms", "value": 0.1, "unit": "m/s\u00b2"}], )"
        R"("emptyObject": {}, "emptyArray": [], )"
        R"("nested": [[], {}, [1, [2, [3, {}]]], {"x": {"y": []}}, "tab\there"], )"
        R"("\u00b0C": "temp\n"})");
    // These three can't come from the parsed text. They must stay the last of the floats, because
    // the round-trip test drops exactly three elements from the end.
    v["floats"].push_back(std::numeric_limits<double>::quiet_NaN());
    v["floats"].push_back(std::numeric_limits<double>::infinity());
    v["floats"].push_back(-std::numeric_limits<double>::infinity());
    return v;
}

}  // namespace

TEST(JsonTextStructure, NestedReplyFormIsExact) {
    // Apart from the plus sign in 1.5e+300 and the three appended floats, this is the very text
    // that instrumentSample parses, so reading and writing again lose neither key order nor
    // digits.
    EXPECT_EQ(replyText(instrumentSample()),
              R"({"name": "SLM-1", "serial": 12345, "neg": -7, "min": -9223372036854775808, )"
              R"("big": 18446744073709551615, "ok": true, "bad": false, "none": null, )"
              R"("floats": [5.0, 0.1, 1e-05, 1e+16, -0.0, 94.5, 1.5e+300, NaN, Infinity, -Infinity], )"
              R"("results": [{"name": "LAeq", "value": 61.2, "unit": "dB"}, )"
              R"({"name": "a/rms", "value": 0.1, "unit": "m/s\u00b2"}], )"
              R"("emptyObject": {}, "emptyArray": [], )"
              R"("nested": [[], {}, [1, [2, [3, {}]]], {"x": {"y": []}}, "tab\there"], )"
              R"("\u00b0C": "temp\n"})");
}

TEST(JsonTextStructure, NestedFileFormIsExact) {
    // Spaces and line breaks in this raw literal are part of the expected bytes, so it can't be
    // re-indented with the code around it. It closes right behind the last brace, as the file form
    // has no final newline.
    const char* expected = R"json({
    "name": "SLM-1",
    "serial": 12345,
    "neg": -7,
    "min": -9223372036854775808,
    "big": 18446744073709551615,
    "ok": true,
    "bad": false,
    "none": null,
    "floats": [
        5.0,
        0.1,
        1e-05,
        1e+16,
        -0.0,
        94.5,
        1.5e+300,
        NaN,
        Infinity,
        -Infinity
    ],
    "results": [
        {
            "name": "LAeq",
            "value": 61.2,
            "unit": "dB"
        },
        {
            "name": "a/rms",
            "value": 0.1,
            "unit": "m/s\u00b2"
        }
    ],
    "emptyObject": {},
    "emptyArray": [],
    "nested": [
        [],
        {},
        [
            1,
            [
                2,
                [
                    3,
                    {}
                ]
            ]
        ],
        {
            "x": {
                "y": []
            }
        },
        "tab\there"
    ],
    "\u00b0C": "temp\n"
})json";
    EXPECT_EQ(fileText(instrumentSample()), expected);
}

TEST(JsonTextWriters, AppendKeepsWhatIsThere) {
    std::string out = "prefix:";
    // The append functions add to the caller's string without clearing it. The file form counts
    // its indentation from the value, not from the text already there: the element after "x["
    // still gets four spaces.
    quorral::appendReplyText(out, parseJson(R"({"a": [1, 2]})"));
    EXPECT_EQ(out, R"(prefix:{"a": [1, 2]})");
    std::string file = "x";
    quorral::appendFileText(file, parseJson(R"([1])"));
    EXPECT_EQ(file, "x[\n    1\n]");
}

TEST(JsonTextWriters, BinaryValuesOtherThanLongIntegersAreRefused) {
    EXPECT_THROW(replyText(Json::binary({1, 2, 3})), std::invalid_argument);
    // Bytes that happen to be digits are not enough: the subtype decides, and one next to
    // longIntegerSubtype is refused.
    EXPECT_THROW(replyText(Json::binary({'1'}, quorral::longIntegerSubtype + 1)), std::invalid_argument);
    // This is 2^64 + 1, too large for a uint64. longInteger carries its digits, which are written
    // bare, without quotes.
    EXPECT_EQ(replyText(Json::array({quorral::longInteger("18446744073709551617")})), "[18446744073709551617]");
    Json v = Json::object();
    // A refused value must be noticed inside a container too, by both writers.
    v["blob"] = Json::binary({1, 2, 3});
    EXPECT_THROW(replyText(v), std::invalid_argument);
    EXPECT_THROW(fileText(v), std::invalid_argument);
}

TEST(JsonTextWriters, DeepNestingNeedsNoRecursion) {
    const size_t depth = 100000;
    // The reply form puts nothing between nested brackets, so the written text has to equal this
    // input. A writer calling itself for each level would need 100000 nested calls.
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    const Json v = parseJson(text);
    EXPECT_EQ(replyText(v), text);
    // Indentation grows with depth, so the file form's text grows with the square of it; four
    // levels already put the innermost member behind 16 spaces.
    Json o = parseJson(R"({"a": {"a": {"a": {"a": 1}}}})");
    EXPECT_EQ(fileText(o),
              "{\n    \"a\": {\n        \"a\": {\n            \"a\": {\n                \"a\": 1\n"
              "            }\n        }\n    }\n}");
}

TEST(JsonTextRoundTrip, ParseOfWrittenTextGivesTheValueBack) {
    Json v = instrumentSample();
    // Each erase shortens the array, so size() - 1 names the new last element: of ten floats,
    // indices 9, 8 and 7 go.
    for (int i = 0; i < 3; ++i) v["floats"].erase(v["floats"].size() - 1);  // NaN and Infinity are no JSON
    Json extra = Json::object();
    extra["unicode"] = "\xce\xa9 \xc2\xb7 \xc2\xb5Pa \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf";
    // The length of 12 is explicit because the text starts with NUL; without it the string would
    // be empty.
    extra["controls"] = std::string("\0\x01\x1f\x7f\"\\/\b\f\n\r\t", 12);
    // The signed 0 comes back from the parser as unsigned. The comparison still holds, because
    // nlohmann compares integers by value and not by storage type.
    extra["ints"] = Json::array({std::int64_t{-1}, std::int64_t{0}, std::uint64_t{42},
                                 std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::uint64_t>::max()});
    // These fail if the writer drops digits or range: 0.30000000000000004 needs 17 significant
    // digits, 5e-324 is the smallest positive double and 1.7976931348623157e308 the largest finite
    // one.
    extra["floats"] = Json::array({0.30000000000000004, 5e-324, 1.7976931348623157e308, -2.5});
    v["extra"] = extra;
    EXPECT_EQ(parseJson(replyText(v)), v);
    EXPECT_EQ(parseJson(fileText(v)), v);
    // Written text is stable: writing the parsed value again gives the same bytes.
    EXPECT_EQ(replyText(parseJson(replyText(v))), replyText(v));
    // Comparing bytes also catches what equality of values lets through, such as a -0.0 read back
    // as 0.0.
    EXPECT_EQ(fileText(parseJson(fileText(v))), fileText(v));
}

TEST(JsonTextParse, ThrowsParseErrorOnBadInput) {
    EXPECT_THROW(parseJson("{\"a\": }"), nlohmann::json::parse_error);
    // Empty text is an error, not a null value.
    EXPECT_THROW(parseJson(""), nlohmann::json::parse_error);
    EXPECT_THROW(parseJson("\"\xff\""), nlohmann::json::parse_error);
    EXPECT_THROW(parseJson("[1] trailing"), nlohmann::json::parse_error);
    const Json v = parseJson(R"({"b": 1, "a": 2})");
    // The parser keeps the key order of the text; a sorted map would begin with "a".
    EXPECT_EQ(v.begin().key(), "b");
}
