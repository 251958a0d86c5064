/*
 * Parses JSON text into Json values with an explicit stack of open containers. Reader::read drives
 * the loop: readValueStart descends until one value is complete, read hands that value to the
 * innermost Level, and close turns a finished Level into the next value to hand up. The cursor
 * `at` and the running cost `used` are shared by all the steps, so a breach of a limit throws
 * midway through the text. The two public readers differ only in what becomes of integers beyond
 * 64 bits. nestingDepth walks a finished value with a similar stack.
 */
#include "common/requestJson.h"

#include "common/jsonText.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorral {

namespace {

// What the estimate counts for each value, string and member besides its bytes.
constexpr std::size_t valueCost = sizeof(Json);
// Charged on top of valueCost for each container, string value and integer kept by its digits: the
// text "abc" costs valueCost + 48 + 3.
constexpr std::size_t allocationCost = 48;
// Already includes room for the value, which readValueStart charges again, so the estimate for
// members leans high.
constexpr std::size_t memberCost = sizeof(std::pair<const std::string, Json>);

// Members of an object are collected here while it is open; duplicate keys
// are settled when it closes, in one pass.
using Members = std::vector<std::pair<std::string, Json>>;

// One open container. Only `array` or `members` is filled, depending on isObject; `key` holds the
// name read ahead of its value until that value is complete.
struct Level {
    bool isObject;
    Json array;
    Members members;
    std::string key;
};

Json objectOf(Members& members) {
    Json object = Json::object();
    auto& target = object.get_ref<Json::object_t&>();
    // A single member cannot be a duplicate, so small objects skip the map.
    if (members.size() > 1) {
        // The last value of a key in the place of its first.
        std::unordered_map<std::string_view, std::size_t> first;
        first.reserve(members.size());
        std::vector<bool> dropped(members.size(), false);
        for (std::size_t i = 0; i < members.size(); ++i) {
            // For {"a":1,"b":2,"a":3} the third member finds index 0: its value 3 moves there, it
            // is marked dropped, and the object becomes {"a":3,"b":2}.
            const auto [at, isNew] = first.try_emplace(members[i].first, i);
            if (isNew) continue;
            members[at->second].second = std::move(members[i].second);
            dropped[i] = true;
        }
        // The map's views point into the key strings that the next loop moves away, so it is
        // emptied first.
        first.clear();
        target.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            // Appending to the base container skips the key search of the object's own insertion,
            // which would make large objects quadratic. That is allowed only because the keys left
            // are unique.
            if (!dropped[i]) target.Json::object_t::Container::emplace_back(std::move(members[i].first), std::move(members[i].second));
        }
        return object;
    }
    for (auto& member : members) target.Json::object_t::Container::emplace_back(std::move(member.first), std::move(member.second));
    return object;
}

// Beyond the range of a double: an infinity of its sign; below it, the
// nearest (zero or a subnormal).
double floatOfNumber(std::string_view token) {
    // Created once and kept for the whole run. It fixes '.' as the decimal point whatever locale
    // the process has set.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminating zero, which a view into the middle of the text does not have.
    const std::string copy(token);
    return strtod_l(copy.c_str(), nullptr, cLocale);
}

// Serves a single read(): the cursor, the cost and the stack are not reset. It keeps a view of the
// text and a reference to the limits, so both must outlive it.
class Reader {
public:
    Reader(std::string_view text, const RequestJsonLimits& limits, bool keepLongIntegers)
        : text(text), limits(limits), keepLongIntegers(keepLongIntegers) {}

    Json read() {
        Json value = readValueStart();
        while (true) {
            // With no container open, the value is the whole document and only blanks may follow.
            // This also rejects a tail glued to a word, as in "truex".
            if (levels.empty()) {
                skipBlanks();
                if (at != text.size()) fail("text after the value");
                return value;
            }
            // The reference holds only until the stack changes. readValueStart may push and
            // reallocate it, so each pass fetches the level again.
            Level& level = levels.back();
            if (level.isObject) level.members.emplace_back(std::move(level.key), std::move(value));
            else level.array.get_ref<Json::array_t&>().push_back(std::move(value));
            skipBlanks();
            const char c = next();
            if (c == ',') {
                if (level.isObject) readKey(level);
                // A comma demands another value, so "[1,]" fails here on the ']'.
                value = readValueStart();
                continue;
            }
            if (c != (level.isObject ? '}' : ']')) fail("a ',' or the end of the container expected");
            // The closed container is handed to its parent on the next pass. For [[1],2], the
            // value 1 goes into the inner list, then [1] into the outer one, then 2.
            value = close();
        }
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw RequestJsonError("The text is not JSON: " + what + " at byte " + std::to_string(at));
    }

    // The cost is never given back, so values later dropped as duplicates count too.
    void spend(std::size_t bytes) {
        used += bytes;
        if (used > limits.maxValueBytes) throw RequestJsonLimitError("The JSON document is too large to read");
    }

    void skipBlanks() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }

    // Consumes the character, so callers that reject it step `at` back to make the error name its
    // byte.
    char next() {
        if (at >= text.size()) fail("unexpected end");
        return text[at++];
    }

    bool takeWord(std::string_view word) {
        if (text.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }

    // A value: a scalar whole, or the opening of a container (whose first
    // value, if any, is read in turn); returns the first complete value.
    Json readValueStart() {
        // Each round opens one container; the loop ends at the first scalar or empty container.
        while (true) {
            skipBlanks();
            spend(valueCost);
            const char c = next();
            if (c != '{' && c != '[') return scalar(c);
            // Tested before the push: with maxDepth 512, 512 containers may be open and the 513th
            // throws.
            if (levels.size() >= limits.maxDepth) {
                throw RequestJsonLimitError("The JSON document is nested more than " +
                                            std::to_string(limits.maxDepth) + " levels deep");
            }
            spend(allocationCost);
            auto& level = levels.emplace_back(Level{c == '{', c == '[' ? Json::array() : Json(), {}, {}});
            skipBlanks();
            // An empty container has to close here, since its end mark would otherwise be read as
            // a value or a key.
            if (at < text.size() && text[at] == (level.isObject ? '}' : ']')) {
                ++at;
                return close();
            }
            if (level.isObject) readKey(level);
        }
    }

    void readKey(Level& level) {
        skipBlanks();
        if (next() != '"') fail("a key expected");
        // string() expects the opening quote to be consumed already, which next() has just done.
        level.key = string();
        spend(memberCost + level.key.size());
        skipBlanks();
        if (next() != ':') fail("':' expected");
    }

    Json close() {
        // Moved out before the pop, which destroys the stack's element.
        Level level = std::move(levels.back());
        levels.pop_back();
        if (level.isObject) return objectOf(level.members);
        // A member of a local is not moved by itself on return; without std::move the whole array
        // would be copied.
        return std::move(level.array);
    }

    // The character c is consumed already, so the words are matched from their second letter and
    // number() is sent back by one.
    Json scalar(char c) {
        switch (c) {
            case '"': {
                std::string s = string();
                spend(allocationCost + s.size());
                return Json(std::move(s));
            }
            case 't':
                if (takeWord("rue")) return Json(true);
                break;
            case 'f':
                if (takeWord("alse")) return Json(false);
                break;
            case 'n':
                if (takeWord("ull")) return Json(nullptr);
                break;
            case 'N':
                if (takeWord("aN")) return Json(std::numeric_limits<double>::quiet_NaN());
                break;
            case 'I':
                if (takeWord("nfinity")) return Json(std::numeric_limits<double>::infinity());
                break;
            case '-':
                if (takeWord("Infinity")) return Json(-std::numeric_limits<double>::infinity());
                return number(at - 1);
            default:
                if (c >= '0' && c <= '9') return number(at - 1);
                break;
        }
        // Back to the first character of the value: a cut word such as "nul" is reported at its
        // 'n'.
        --at;
        fail("a value expected");
    }

    std::size_t digits() {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at - start;
    }

    Json number(std::size_t start) {
        at = start;
        if (text[at] == '-') ++at;
        const std::size_t intStart = at;
        const std::size_t intDigits = digits();
        // Rejects a lone "-" and leading zeros such as "01", while "0" and "-0" pass.
        if (intDigits == 0 || (intDigits > 1 && text[intStart] == '0')) fail("a malformed number");
        bool isFloat = false;
        if (at < text.size() && text[at] == '.') {
            ++at;
            if (digits() == 0) fail("a malformed number");
            isFloat = true;
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
            if (digits() == 0) fail("a malformed number");
            isFloat = true;
        }
        const std::string_view token = text.substr(start, at - start);
        if (!isFloat) {
            // The sign picks the type: -1 is read as signed, 1 as unsigned. "-0" becomes the
            // integer 0 and loses its sign, unlike "-0.0".
            if (token[0] == '-') {
                std::int64_t value = 0;
                const auto done = std::from_chars(token.data(), token.data() + token.size(), value);
                if (done.ec == std::errc{}) return Json(value);
            } else {
                std::uint64_t value = 0;
                const auto done = std::from_chars(token.data(), token.data() + token.size(), value);
                // 18446744073709551615 still fits; one more is out of range and falls through to
                // the handling of long integers below.
                if (done.ec == std::errc{}) return Json(value);
            }
            if (keepLongIntegers) {
                spend(allocationCost + token.size());
                return longInteger(token);
            }
        }
        // Takes fractions, exponents and, unless their digits are kept, integers beyond 64 bits.
        return Json(floatOfNumber(token));
    }

    // U+20AC takes the three-byte branch and gives E2 82 AC. A lone surrogate takes it too: D800
    // gives ED A0 80.
    void appendUtf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    unsigned hex4() {
        // The subtraction cannot wrap, because `at` never passes the end of the text.
        if (text.size() - at < 4) fail("a malformed \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text[at++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
            else fail("a malformed \\u escape");
        }
        return value;
    }

    // The rest of a string after its opening quote.
    std::string string() {
        std::string out;
        while (true) {
            // Plain characters are gathered as a run and appended in one go; a run ends at a
            // quote, a backslash, a control character or the end of the text.
            const std::size_t runStart = at;
            unsigned char seen = 0;  // the bits of every byte of the run: ASCII needs no check
            while (at < text.size() && text[at] != '"' && text[at] != '\\' &&
                   static_cast<unsigned char>(text[at]) >= 0x20) {
                seen |= static_cast<unsigned char>(text[at]);
                ++at;
            }
            const std::string_view run = text.substr(runStart, at - runStart);
            // Checking run by run is enough: a run ends at an ASCII byte or the end of the text,
            // so no valid multi-byte character is ever split.
            if ((seen & 0x80) != 0 && !isValidUtf8(run)) {
                at = runStart;
                fail("invalid UTF-8 in a string");
            }
            out.append(run);
            // An unterminated string fails here with "unexpected end".
            const char c = next();
            if (c == '"') return out;
            if (c != '\\') {
                --at;
                fail("a control character in a string");
            }
            const char e = next();
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    char32_t cp = hex4();
                    // A high surrogate followed by the escape of a low one is
                    // one character; any other surrogate stands alone, kept in
                    // the three bytes of the generalized UTF-8, as JSON allows.
                    if (cp >= 0xD800 && cp <= 0xDBFF && text.substr(at, 2) == "\\u") {
                        const std::size_t escape = at;
                        at += 2;
                        const unsigned low = hex4();
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            at = escape;
                        }
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default:
                    --at;
                    fail("an unknown escape");
            }
        }
    }

    const std::string_view text;
    const RequestJsonLimits& limits;
    const bool keepLongIntegers;
    // Next byte to read; stays at or below text.size(), which the substr calls rely on to not
    // throw.
    std::size_t at = 0;
    std::size_t used = 0;
    std::vector<Level> levels;
};

}  // namespace

Json readRequestJson(std::string_view text, const RequestJsonLimits& limits) {
    return Reader(text, limits, false).read();
}

Json readCommandJson(std::string_view text, const RequestJsonLimits& limits) {
    return Reader(text, limits, true).read();
}

// Uses the reader's own conversion, so both ways to a float agree. It recurses, relying on the
// depth bound the reader has put on the value.
void floatLongIntegers(Json& value) {
    if (isLongInteger(value)) {
        value = floatOfNumber(longIntegerDigits(value));
    } else if (value.is_structured()) {
        for (auto& item : value) floatLongIntegers(item);
    }
}

std::size_t nestingDepth(const Json& value) {
    // The containers open on the way down, each with the next of its items.
    struct Open {
        Json::const_iterator next;
        Json::const_iterator end;
    };
    if (!value.is_structured()) return 0;
    std::vector<Open> open{{value.cbegin(), value.cend()}};
    // The root container counts as the first level, so {"a":[1,[]]} gives 3.
    std::size_t deepest = 1;
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next == top.end) {
            open.pop_back();
            continue;
        }
        // The iterator advances before the push below, which may reallocate the stack and leave
        // `top` dangling.
        const Json& item = *top.next++;
        if (item.is_structured()) {
            open.push_back({item.cbegin(), item.cend()});
            deepest = std::max(deepest, open.size());
        }
    }
    return deepest;
}

}  // namespace quorral
