/*
 * Turns the bytes of a JSON message into UTF-8 text. encodingOf picks an encoding from the first
 * bytes, then iconv converts the whole message in one call; text already in UTF-8 skips iconv and
 * is only copied.
 */
#include "channels/messageEncoding.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

namespace quorral {

namespace {

// The encoding of the bytes by their start; null: UTF-8.
const char* encodingOf(std::string_view b, std::size_t& skip) {
    const auto starts = [&](std::string_view mark) { return b.substr(0, mark.size()) == mark; };
    using namespace std::string_view_literals;
    skip = 0;
    // The UTF-32 LE mark begins with the UTF-16 LE one: UTF-32 first.
    if (starts("\xFF\xFE\0\0"sv) || starts("\0\0\xFE\xFF"sv)) return "UTF-32";
    if (starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv)) return "UTF-16";
    if (starts("\xEF\xBB\xBF"sv)) {
        skip = 3;
        return nullptr;
    }
    // A JSON text starts with an ASCII character, so the zeros around it show width and byte
    // order: 7B 00 22 00 is UTF-16LE, 7B 00 00 00 is UTF-32LE.
    if (b.size() >= 4) {
        if (b[0] == '\0') return b[1] != '\0' ? "UTF-16BE" : "UTF-32BE";
        if (b[1] == '\0') return b[2] != '\0' || b[3] != '\0' ? "UTF-16LE" : "UTF-32LE";
    } else if (b.size() == 2) {
        if (b[0] == '\0') return "UTF-16BE";
        if (b[1] == '\0') return "UTF-16LE";
    }
    return nullptr;
}

}  // namespace

std::string utf8FromJsonBytes(std::string_view bytes) {
    std::size_t skip = 0;
    const char* encoding = encodingOf(bytes, skip);
    if (encoding == nullptr) return std::string(bytes.substr(skip));

    const iconv_t converter = iconv_open("UTF-8", encoding);
    if (converter == reinterpret_cast<iconv_t>(-1)) throw MessageEncodingError(std::string("no decoder for ") + encoding);
    // Closes the converter on every way out, including the throw below.
    const std::unique_ptr<void, int (*)(iconv_t)> closer(converter, iconv_close);
    std::string out;
    // UTF-8 takes at most 4 bytes for the 2 or 4 of one code unit.
    out.resize(bytes.size() * 2 + 4);
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* to = out.data();
    std::size_t toLeft = out.size();
    // iconv moves `in` and lowers `inLeft` as it converts, so the difference gives the error's
    // position: 10 bytes with 4 left fail at byte 6.
    if (iconv(converter, &in, &inLeft, &to, &toLeft) == static_cast<std::size_t>(-1) || inLeft != 0) {
        const bool truncated = errno == EINVAL;
        throw MessageEncodingError(std::string(truncated ? "truncated " : "invalid ") + encoding + " text at byte " +
                                   std::to_string(bytes.size() - inLeft));
    }
    // Cuts off the room that the conversion did not use.
    out.resize(out.size() - toLeft);
    return out;
}

}  // namespace quorral
