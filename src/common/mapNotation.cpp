#include "common/mapNotation.h"
#include "common/secretMask.h"

#include "common/jsonText.h"
#include "common/logLine.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace quorral {

namespace {

// The bytes that may start an escape: backslash, control characters, DEL,
// the lead byte of the C1 controls and that of a lone surrogate (the quote
// is checked apart).
constexpr std::array<bool, 256> mayNeedEscape = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    table['\\'] = true;
    table[0x7f] = true;
    table[0xc2] = true;
    table[0xed] = true;
    return table;
}();

// The text with its escapes, and `quote` (when not NUL) escaped too. The
// control characters and lone surrogates take the log line's escapes.
template <class Out>
void appendEscaped(Out& out, std::string_view text, char quote) {
    // Characters kept as they are go out in runs.
    std::size_t keptFrom = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool isQuote = quote != '\0' && c == static_cast<unsigned char>(quote);
        if (!mayNeedEscape[c] && !isQuote) continue;
        std::size_t control = 0;
        if (c != '\\' && !isQuote) {
            control = controlSequenceAt(text, i);
            if (control == 0) continue;
        }
        if (i > keptFrom) out += text.substr(keptFrom, i - keptFrom);
        if (control != 0) {
            appendControlEscape(out, text.substr(i, control));
            i += control - 1;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += '\\';
            out += quote;
        }
        keptFrom = i + 1;
    }
    if (text.size() > keptFrom) out += text.substr(keptFrom);
}

template <class Out>
void appendQuoted(Out& out, std::string_view text) {
    const bool hasSingle = text.find('\'') != std::string_view::npos;
    const bool hasDouble = text.find('"') != std::string_view::npos;
    const char quote = hasSingle && !hasDouble ? '"' : '\'';
    out += quote;
    appendEscaped(out, text, quote);
    out += quote;
}

// With Masked, every member whose name is a secret shows the mask, as
// maskedSecrets would have it.
template <bool Masked = false, class Out>
void append(Out& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                appendQuoted(out, it.key());
                out += ": ";
                if (Masked && isSecretName(it.key())) {
                    appendQuoted(out, secretMask);
                } else {
                    append<Masked>(out, it.value());
                }
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                append<Masked>(out, element);
            }
            out += ']';
            break;
        }
        case Json::value_t::string:
            appendQuoted(out, value.get_ref<const std::string&>());
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "True" : "False";
            break;
        case Json::value_t::null:
            out += "None";
            break;
        default:
            if constexpr (std::is_same_v<Out, std::string>) {
                appendReplyText(out, value);
            } else {
                std::string number;
                appendReplyText(number, value);
                out += std::string_view(number);
            }
            break;
    }
}

}  // namespace

std::string mapNotation(const Json& value) {
    std::string out;
    append(out, value);
    return out;
}

std::string mapNotationOrLength(const Json& value, std::size_t limit) {
    BoundedMapNotation out(limit);
    out.appendValue(value);
    return std::move(out).result();
}

std::string maskedMapNotationOrLength(const Json& value, std::size_t limit) {
    BoundedMapNotation out(limit);
    append<true>(out, value);
    return std::move(out).result();
}

void BoundedMapNotation::appendText(std::string_view text) {
    if (whole()) {
        appendQuoted(*this, text);
    } else {
        characters_ += quotedTextCharacters(text);
    }
}

void BoundedMapNotation::appendPlainText(std::string_view text) {
    if (whole()) {
        appendQuoted(*this, text);
    } else {
        characters_ += text.size() + 2;
    }
}

void BoundedMapNotation::appendValue(const Json& value) { append(*this, value); }

void BoundedMapNotation::appendNotation(const BoundedMapNotation& other) {
    characters_ += other.characters_;
    if (characters_ < limit_) {
        if (!other.whole()) throw std::logic_error("a map notation cut short cannot be spliced into a whole one");
        text_ += other.text_;
    }
}

std::string BoundedMapNotation::result() && {
    return characters_ < limit_ ? std::move(text_) : std::to_string(characters_);
}

std::string escapedText(std::string_view text) {
    std::string out;
    appendEscaped(out, text, '\0');
    return out;
}

std::string quotedText(std::string_view text) {
    std::string out;
    appendQuoted(out, text);
    return out;
}

std::size_t quotedTextCharacters(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    std::size_t continuations = 0;
    std::size_t singles = 0;
    bool hasDouble = false;
    // Characters that an escape makes longer, besides the single quotes.
    std::size_t extra = 0;
    while (p != end) {
        // Eight plain ASCII bytes at a time: none below 0x20, none of
        // \ ' " or 0x7f, none from 0x80 up. Each test sets the high bit of a
        // byte that matches; borrows start only at a matching byte.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ull;
            constexpr std::uint64_t highs = 0x8080808080808080ull;
            const std::uint64_t found = (w - ones * 0x20) | ((w ^ (ones * '"')) - ones) |
                                        ((w ^ (ones * '\\')) - ones) | ((w ^ (ones * '\'')) - ones) | (w + ones);
            if ((((found & ~w) | w) & highs) != 0) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char c = *p++;
        if (c >= 0x80) {
            if ((c & 0xc0) == 0x80) ++continuations;
            // C1 control characters (U+0080..U+009F) become \xNN.
            if (c == 0xc2 && p != end && *p >= 0x80 && *p <= 0x9f) extra += 3;
            // A lone surrogate (one character) becomes \uXXXX.
            if (c == 0xed && end - p >= 2 && p[0] >= 0xa0 && p[0] <= 0xbf && (p[1] & 0xc0) == 0x80) extra += 5;
        } else if (c == '\n' || c == '\r' || c == '\t' || c == '\\') {
            ++extra;
        } else if (c < 0x20 || c == 0x7f) {
            extra += 3;
        } else if (c == '\'') {
            ++singles;
        } else if (c == '"') {
            hasDouble = true;
        }
    }
    // Single quotes are escaped unless the text is put in double quotes.
    if (singles == 0 || hasDouble) extra += singles;
    return 2 + text.size() - continuations + extra;
}

std::size_t characterCount(std::string_view utf8) {
    std::size_t count = 0;
    for (char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++count;
    }
    return count;
}

}  // namespace quorral
