// The request reader against the texts the reply writer makes and against
// documents built to exhaust the gateway.
#include "common/requestJson.h"

#include "common/jsonText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace quorral;

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"a": {"a": ... without its end.
std::string deepObject(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\": ";
    return text;
}

}  // namespace

TEST(RequestJson, ReadsWhatTheWriterWritesAndStandardJsonAsNlohmannDoes) {
    const struct {
        std::string text;
        std::string written;  // the reply text of what was read
    } cases[] = {
        {R"({"a": NaN, "b": [Infinity, -Infinity]})", R"({"a": NaN, "b": [Infinity, -Infinity]})"},
        {"[1e400, -1e400, 1e-400]", "[Infinity, -Infinity, 0.0]"},
        {"[-0, 0, 18446744073709551615, 18446744073709551616, -9223372036854775809]",
         "[0, 0, 18446744073709551615, 1.8446744073709552e+19, -9.223372036854776e+18]"},
        {" { \"k\" : 1.5 , \"k\": 2, \"j\": [ ] , \"e\": {} } ", R"({"k": 2, "j": [], "e": {}})"},
        {R"(["\u00e9\ud83d\ude00\n\"\\\/", true, false, null])", R"(["\u00e9\ud83d\ude00\n\"\\/", true, false, null])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replyText(readRequestJson(c.text)), c.written) << c.text;
        // Where standard JSON, nlohmann reads the same value.
        if (c.text.find_first_of("NI") == std::string::npos && c.text.find("e400") == std::string::npos &&
            c.text.find("e-400") == std::string::npos) {
            EXPECT_EQ(readRequestJson(c.text), parseJson(c.text)) << c.text;
        }
    }
    // A reply fed back reads as the same value.
    const Json reply = {{"Status", "ok"}, {"v", {std::nan(""), 1.25, -std::numeric_limits<double>::infinity()}}};
    EXPECT_EQ(replyText(readRequestJson(replyText(reply))), replyText(reply));
}

TEST(RequestJson, RefusesWhatIsNotJson) {
    for (const char* text : {"", "[1,]", "{\"a\" 1}", "01", "1.", "-", "nan", "\"a\x01\"", "\"\\ud80\"",
                             "\"\\x\"", "[1] 2", "{1: 2}", "[", "NaNa", "-Inf",
                             // Strings and keys of invalid UTF-8.
                             "\"\xff\"", "[\"a\xc3\"]", "{\"\xed\xa0\x80\": 1}", "\"\xc0\xaf\""}) {
        EXPECT_THROW(readRequestJson(text), RequestJsonError) << text;
    }
}

// JSON allows the escape of a lone surrogate; it is read and written back
// as that escape, also in a key and beside a pair, never joined with what
// follows unless that is its low half.
TEST(RequestJson, LoneSurrogateEscapesAreReadAndWrittenBack) {
    const std::pair<std::string, std::string> cases[] = {
        {R"("\ud800")", R"("\ud800")"},
        {R"("\udfff")", R"("\udfff")"},
        {R"(["a\ud800b", "\ud800\u0041", "\udc00\ud800"])", R"(["a\ud800b", "\ud800A", "\udc00\ud800"])"},
        {R"({"\ud83d": "\ud83d\ude00\ud83d"})", R"({"\ud83d": "\ud83d\ude00\ud83d"})"},
    };
    for (const auto& [text, written] : cases) {
        const Json value = readRequestJson(text);
        EXPECT_EQ(replyText(value), written) << text;
        EXPECT_EQ(replyText(readRequestJson(fileText(value))), written) << text;
    }
    EXPECT_EQ(readRequestJson(R"("\ud800")").get<std::string>(), "\xed\xa0\x80");
}

// A command keeps an integer beyond 64 bits by its digits, so that it is
// written back as it came; floatLongIntegers gives the float every other
// reader takes.
TEST(RequestJson, ACommandKeepsIntegersOfAnySizeDigitForDigit) {
    const std::string text =
        R"({"a": [18446744073709551617, -9223372036854775809, 1000000000000000000000000000000], )"
        R"("b": 18446744073709551615, "c": -9223372036854775808, "d": 1e+30})";
    Json command = readCommandJson(text);
    EXPECT_EQ(replyText(command), text);
    EXPECT_EQ(fileText(command["a"]),
              "[\n    18446744073709551617,\n    -9223372036854775809,\n    1000000000000000000000000000000\n]");
    EXPECT_TRUE(isLongInteger(command["a"][0]));
    EXPECT_EQ(longIntegerDigits(command["a"][1]), "-9223372036854775809");
    EXPECT_TRUE(command["b"].is_number_unsigned());
    floatLongIntegers(command);
    EXPECT_EQ(command, readRequestJson(text));
    EXPECT_EQ(replyText(command),
              R"({"a": [1.8446744073709552e+19, -9.223372036854776e+18, 1e+30], )"
              R"("b": 18446744073709551615, "c": -9223372036854775808, "d": 1e+30})");
}

TEST(RequestJson, BoundsDepthAndSizeWithoutRecursion) {
    const RequestJsonLimits limits;
    EXPECT_NO_THROW(readRequestJson(nested(limits.maxDepth)));
    EXPECT_NO_THROW(readRequestJson("{\"a\": " + nested(limits.maxDepth - 1) + "}"));
    for (const std::string& text : {nested(limits.maxDepth + 1), "{\"a\": " + nested(limits.maxDepth) + "}",
                                    std::string(1000000, '['), deepObject(100000)}) {
        EXPECT_THROW(readRequestJson(text), RequestJsonLimitError) << text.substr(0, 20);
    }
    // Values of small text but large memory.
    std::string many = "[";
    for (int i = 0; i < 1000; ++i) many += "[],";
    many += "0]";
    EXPECT_NO_THROW(readRequestJson(many));
    EXPECT_THROW(readRequestJson(many, {512, 16 * 1024}), RequestJsonLimitError);
}

TEST(RequestJson, NestingDepthCountsTheContainersOpenAtOnce) {
    const struct {
        std::string text;
        std::size_t depth;
    } cases[] = {
        {"5", 0}, {"\"x\"", 0}, {"[]", 1}, {"{}", 1}, {R"({"a": 1, "b": [2]})", 2},
        {R"([[], [[[]]], {"a": {}}])", 4}, {nested(3000), 3000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nestingDepth(readRequestJson(c.text, {5000})), c.depth) << c.text.substr(0, 20);
    }
}
