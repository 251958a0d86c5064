#include "common/jsonText.h"

#include "common/numberText.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quorral {

namespace {

using Byte = unsigned char;

constexpr char kHex[] = "0123456789abcdef";

// For each byte: 0 if it is copied as it is; for ASCII bytes that need an
// escape, the character written after the backslash ('u' for \u00XX); 1 for
// bytes from 0x80 up, which start (or break) a UTF-8 sequence.
struct EscapeTable {
    Byte code[256];
};

constexpr EscapeTable makeEscapeTable() {
    EscapeTable t{};
    for (int c = 0; c < 0x20; ++c) t.code[c] = 'u';
    t.code[static_cast<Byte>('\b')] = 'b';
    t.code[static_cast<Byte>('\f')] = 'f';
    t.code[static_cast<Byte>('\n')] = 'n';
    t.code[static_cast<Byte>('\r')] = 'r';
    t.code[static_cast<Byte>('\t')] = 't';
    t.code[static_cast<Byte>('"')] = '"';
    t.code[static_cast<Byte>('\\')] = '\\';
    t.code[0x7f] = 'u';
    for (int c = 0x80; c < 0x100; ++c) t.code[c] = 1;
    return t;
}

constexpr EscapeTable kEscape = makeEscapeTable();

// One step of the UTF-8 decoder at a byte from 0x80 up.
struct Utf8Step {
    char32_t codePoint;  // U+FFFD when the sequence is ill-formed
    unsigned length;     // bytes consumed: the whole sequence or the maximal ill-formed subpart
    bool wellFormed;
};

// Decodes the sequence at p (p < end, *p >= 0x80) by the well-formed byte
// sequences of Unicode's table 3-7. On an ill-formed sequence it consumes
// the maximal subpart: a valid lead byte and the continuation bytes that
// fit it, stopping before the first byte that does not (which is then read
// anew), or just one byte when the lead byte itself cannot start a sequence.
inline Utf8Step decodeUtf8(const Byte* p, const Byte* end) {
    const Byte lead = p[0];
    unsigned need;
    Byte lo = 0x80;
    Byte hi = 0xBF;
    char32_t cp;
    if (lead < 0xC2) return {0xFFFD, 1, false};  // continuation byte or overlong lead C0/C1
    if (lead < 0xE0) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead < 0xF0) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;       // overlong
        else if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead < 0xF5) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;       // overlong
        else if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {0xFFFD, 1, false};
    }
    const auto available = static_cast<size_t>(end - p);
    for (unsigned i = 1; i <= need; ++i) {
        if (i >= available) return {0xFFFD, i, false};  // truncated
        const Byte b = p[i];
        if (b < lo || b > hi) return {0xFFFD, i, false};
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

inline void appendU16Escape(char* buf, unsigned unit) {
    buf[0] = '\\';
    buf[1] = 'u';
    buf[2] = kHex[(unit >> 12) & 0xF];
    buf[3] = kHex[(unit >> 8) & 0xF];
    buf[4] = kHex[(unit >> 4) & 0xF];
    buf[5] = kHex[unit & 0xF];
}

inline void appendCodePointEscape(std::string& out, char32_t cp) {
    char buf[12];
    if (cp < 0x10000) {
        appendU16Escape(buf, static_cast<unsigned>(cp));
        out.append(buf, 6);
        return;
    }
    const unsigned v = static_cast<unsigned>(cp) - 0x10000;
    appendU16Escape(buf, 0xD800 + (v >> 10));
    appendU16Escape(buf + 6, 0xDC00 + (v & 0x3FF));
    out.append(buf, 12);
}

// True if any of the 8 bytes in w needs an escape or starts a UTF-8
// sequence: below 0x20, '"', '\\', 0x7f, or from 0x80 up. Each test sets
// the high bit of a byte that matches; borrows and carries between bytes
// start only at a matching byte, so a word of plain bytes never matches and
// a false alarm (which only sends the word to the byte-wise loop) needs a
// real match in the same word.
inline bool anySpecial(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const std::uint64_t found = (w - ones * 0x20)              // bytes below 0x20
                                | ((w ^ (ones * '"')) - ones)  // '"'
                                | ((w ^ (ones * '\\')) - ones)  // '\\'
                                | (w + ones);                  // 0x7f
    // Bytes from 0x80 up match by their own high bit (which would also
    // confuse the tests above, hence ~w there).
    return (((found & ~w) | w) & highs) != 0;
}

// The surrogate U+D800..U+DFFF whose generalized UTF-8 form (ED A0..BF
// 80..BF) starts at p, or 0.
inline char32_t loneSurrogateAt(const Byte* p, const Byte* end) {
    if (end - p < 3 || p[0] != 0xED || p[1] < 0xA0 || p[1] > 0xBF || (p[2] & 0xC0) != 0x80) return 0;
    return 0xD000 | (static_cast<char32_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
}

// Returns the first byte from p on that is not copied as it is.
inline const Byte* skipPlain(const Byte* p, const Byte* end) {
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (anySpecial(w)) break;
        p += 8;
    }
    while (p != end && kEscape.code[*p] == 0) ++p;
    return p;
}

// Appends s as a quoted JSON string in pure ASCII. Runs of characters that
// need no escape are copied at once. True when none needed one.
bool appendQuoted(std::string& out, std::string_view s) {
    const Byte* p = reinterpret_cast<const Byte*>(s.data());
    const Byte* const end = p + s.size();
    const Byte* stop = skipPlain(p, end);
    if (stop == end) {  // the common case: nothing to escape
        const size_t at = out.size();
        out.append(s.size() + 2, '"');
        if (!s.empty()) std::memcpy(out.data() + at + 1, s.data(), s.size());
        return true;
    }
    out += '"';
    for (;;) {
        if (stop != p) out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
        p = stop;
        if (p == end) break;
        const Byte c = *p;
        if (c < 0x80) {
            const Byte e = kEscape.code[c];
            if (e == 'u') {
                char buf[6];
                appendU16Escape(buf, c);
                out.append(buf, 6);
            } else {
                const char buf[2] = {'\\', static_cast<char>(e)};
                out.append(buf, 2);
            }
            ++p;
        } else if (const char32_t surrogate = loneSurrogateAt(p, end)) {
            appendCodePointEscape(out, surrogate);
            p += 3;
        } else {
            const Utf8Step step = decodeUtf8(p, end);
            p += step.length;
            appendCodePointEscape(out, step.codePoint);
        }
        stop = skipPlain(p, end);
    }
    out += '"';
    return false;
}

template <typename Int>
inline void appendInteger(std::string& out, Int value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<size_t>(res.ptr - buf));
}

// Writes a value that opens no nested level: a scalar or an empty container.
void appendLeaf(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            out.append("null", 4);
            return;
        case Json::value_t::boolean:
            if (*v.get_ptr<const Json::boolean_t*>()) out.append("true", 4);
            else out.append("false", 5);
            return;
        case Json::value_t::number_integer:
            appendInteger(out, *v.get_ptr<const Json::number_integer_t*>());
            return;
        case Json::value_t::number_unsigned:
            appendInteger(out, *v.get_ptr<const Json::number_unsigned_t*>());
            return;
        case Json::value_t::number_float:
            appendFloatText(out, *v.get_ptr<const Json::number_float_t*>());
            return;
        case Json::value_t::string:
            appendQuoted(out, *v.get_ptr<const Json::string_t*>());
            return;
        case Json::value_t::object:
            out.append("{}", 2);
            return;
        case Json::value_t::array:
            out.append("[]", 2);
            return;
        case Json::value_t::binary:
            if (isLongInteger(v)) {
                out.append(longIntegerDigits(v));
                return;
            }
            throw std::invalid_argument("a binary value has no JSON text");
        case Json::value_t::discarded:
            break;
    }
    throw std::invalid_argument("a discarded value has no JSON text");
}

inline bool opensLevel(const Json& v) {
    if (v.is_object()) return !v.get_ptr<const Json::object_t*>()->empty();
    if (v.is_array()) return !v.get_ptr<const Json::array_t*>()->empty();
    return false;
}

inline void appendLineStart(std::string& out, size_t depth) {
    out += '\n';
    out.append(depth * 4, ' ');
}

// Writes v without recursion, so that deep nesting (which the parser
// accepts) cannot exhaust the call stack.
template <bool Indented>
void appendJson(std::string& out, const Json& root) {
    if (!opensLevel(root)) {
        appendLeaf(out, root);
        return;
    }
    using Member = Json::object_t::value_type;
    // One open object or array: its next member or element and how many are left.
    struct Level {
        const Member* member;  // objects
        const Json* element;   // arrays
        size_t left;
        bool isObject;
        bool started;
    };
    std::vector<Level> levels;
    levels.reserve(8);
    auto open = [&](const Json& v) {
        if (v.is_object()) {
            const auto& obj = *v.get_ptr<const Json::object_t*>();
            out += '{';
            levels.push_back({obj.data(), nullptr, obj.size(), true, false});
        } else {
            const auto& arr = *v.get_ptr<const Json::array_t*>();
            out += '[';
            levels.push_back({nullptr, arr.data(), arr.size(), false, false});
        }
    };
    open(root);
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.left == 0) {
            const char close = level.isObject ? '}' : ']';
            levels.pop_back();
            if constexpr (Indented) appendLineStart(out, levels.size());
            out += close;
            continue;
        }
        if constexpr (Indented) {
            if (level.started) out += ',';
            appendLineStart(out, levels.size());
        } else {
            if (level.started) out.append(", ", 2);
        }
        level.started = true;
        --level.left;
        const Json* child;
        if (level.isObject) {
            appendQuoted(out, level.member->first);
            out.append(": ", 2);
            child = &level.member->second;
            ++level.member;
        } else {
            child = level.element;
            ++level.element;
        }
        if (opensLevel(*child)) open(*child);  // may invalidate level
        else appendLeaf(out, *child);
    }
}

}  // namespace

Json longInteger(std::string_view digits) {
    return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()), longIntegerSubtype);
}

bool isLongInteger(const Json& value) {
    if (!value.is_binary()) return false;
    const auto& bytes = value.get_binary();
    return bytes.has_subtype() && bytes.subtype() == longIntegerSubtype;
}

std::string_view longIntegerDigits(const Json& value) {
    const auto& bytes = value.get_binary();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void appendReplyText(std::string& out, const Json& value) { appendJson<false>(out, value); }

bool appendJsonString(std::string& out, std::string_view text) { return appendQuoted(out, text); }

void appendJsonInteger(std::string& out, long long value) { appendInteger(out, value); }

std::string replyText(const Json& value) {
    std::string out;
    appendJson<false>(out, value);
    return out;
}

void appendFileText(std::string& out, const Json& value) { appendJson<true>(out, value); }

std::string fileText(const Json& value) {
    std::string out;
    appendJson<true>(out, value);
    return out;
}

std::string toValidUtf8(std::string_view text) {
    const Byte* const begin = reinterpret_cast<const Byte*>(text.data());
    const Byte* const end = begin + text.size();
    const Byte* p = begin;
    const Byte* run = begin;  // start of the bytes not yet copied
    std::string out;
    while (p != end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const Utf8Step step = decodeUtf8(p, end);
        if (step.wellFormed) {
            p += step.length;
            continue;
        }
        if (out.empty()) out.reserve(text.size() + 8);
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        out.append("\xEF\xBF\xBD", 3);
        p += step.length;
        run = p;
    }
    if (run == begin) return std::string(text);
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
    return out;
}

bool isValidUtf8(std::string_view text) {
    const Byte* p = reinterpret_cast<const Byte*>(text.data());
    const Byte* const end = p + text.size();
    while (p != end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const Utf8Step step = decodeUtf8(p, end);
        if (!step.wellFormed) return false;
        p += step.length;
    }
    return true;
}

std::size_t wellFormedUtf8Length(std::string_view text, std::size_t i) {
    const Byte* p = reinterpret_cast<const Byte*>(text.data());
    const Utf8Step step = decodeUtf8(p + i, p + text.size());
    return step.wellFormed ? step.length : 0;
}

Json parseJson(std::string_view text) { return Json::parse(text.begin(), text.end()); }

}  // namespace quorral
