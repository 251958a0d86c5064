#pragma once
// The one-line map notation of JSON values used in log lines:
// {'key': 'text', 'n': 5, 'f': 5.0, 'list': [True, False, None]}.
// Texts are quoted as the log reader expects ('...' unless the text holds
// a single quote and no double quote); backslashes, line breaks, tabs and
// other control characters are escaped, and so is a lone surrogate
// (\ud800); other characters are kept. Numbers are written as in the reply
// text, a long integer by its digits.
#include "common/json.h"

#include <string>
#include <string_view>

namespace quorral {

std::string mapNotation(const Json& value);

// The map notation of `value` when it has fewer than `limit` characters,
// else the number of its characters, without keeping the long text.
std::string mapNotationOrLength(const Json& value, std::size_t limit);

// The same with every secret masked, as of maskedSecrets(value), but in one
// walk and without a copy.
std::string maskedMapNotationOrLength(const Json& value, std::size_t limit);

// The number of characters (Unicode code points) of UTF-8 text.
std::size_t characterCount(std::string_view utf8);

// Map notation written piece by piece: the text is kept while it has fewer
// than `limit` characters, and its characters are counted throughout, so a
// long rendering is counted without being kept.
class BoundedMapNotation {
public:
    explicit BoundedMapNotation(std::size_t limit) : limit_(limit) {}

    // Punctuation and other text taken as it is.
    void operator+=(char c) {
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++characters_;
        if (characters_ < limit_) text_ += c;
    }
    void operator+=(std::string_view s) {
        characters_ += characterCount(s);
        if (characters_ < limit_) text_ += s;
    }
    // The same for ASCII text (separators, digits), counted by its size.
    void appendAscii(std::string_view s) {
        characters_ += s.size();
        if (characters_ < limit_) text_ += s;
    }
    // A text in the quotes of the map notation.
    void appendText(std::string_view text);
    // The same for a text of printable ASCII without '"' or '\\' (one that
    // appendJsonString wrote unchanged): no character of it is escaped, so a
    // long rendering counts it without looking at it.
    void appendPlainText(std::string_view text);
    // A whole value.
    void appendValue(const Json& value);
    // What `other` holds; its text must be whole wherever this one still is.
    void appendNotation(const BoundedMapNotation& other);

    std::size_t limit() const { return limit_; }
    std::size_t characters() const { return characters_; }
    // Whether text() holds the whole rendering (fewer than `limit` characters).
    bool whole() const { return characters_ < limit_; }
    const std::string& text() const { return text_; }
    // The text when whole, else the number of its characters.
    std::string result() &&;

private:
    std::size_t limit_;
    std::size_t characters_ = 0;
    std::string text_;
};

// A text in the quotes of the map notation.
std::string quotedText(std::string_view text);

// The text itself, without quotes, escaped as between them (backslashes,
// line breaks, tabs, other control characters, lone surrogates), so that a
// text from a device keeps its log entry on one line and sends no control
// byte to whoever reads the log.
std::string escapedText(std::string_view text);

// The number of characters of quotedText(text), without writing it.
std::size_t quotedTextCharacters(std::string_view text);

}  // namespace quorral
