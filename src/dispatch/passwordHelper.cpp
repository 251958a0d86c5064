/*
 * Checks and stores the single password as a digest in a file. isPasswordValid compares the digest
 * of the given text with the file's content, or with the digest of the default password while
 * there is no file. savePassword and resetPassword both write through the same atomic replacement,
 * so the first save ends the default's role. The strength rule is separate: it decodes the text to
 * code points and is not applied by savePassword.
 */
#include "dispatch/passwordHelper.h"

#include "common/atomicFile.h"
#include "common/boundedFile.h"
#include "common/sha256Hex.h"
#include "constants.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace quorral {

namespace fs = std::filesystem;

namespace {

// Unicode decimal digits (category Nd), as ranges of code points.
constexpr std::array<std::pair<char32_t, char32_t>, 62> decimalDigits = {{
    {0x30, 0x39},       {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},
    {0x9E6, 0x9EF},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},     {0xB66, 0xB6F},     {0xBE6, 0xBEF},
    {0xC66, 0xC6F},     {0xCE6, 0xCEF},     {0xD66, 0xD6F},     {0xDE6, 0xDEF},     {0xE50, 0xE59},
    {0xED0, 0xED9},     {0xF20, 0xF29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},
    {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},
    {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0xA620, 0xA629},
    {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},
    {0xABF0, 0xABF9},   {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F},
    {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9}, {0x11450, 0x11459},
    {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x11739}, {0x118E0, 0x118E9},
    {0x11950, 0x11959}, {0x11C50, 0x11C59}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x16A60, 0x16A69},
    {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9},
    {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
}};

// Both ends of a range count: U+0665 lies in 0x660 to 0x669 and is a digit.
bool isDecimalDigit(char32_t c) {
    return std::any_of(decimalDigits.begin(), decimalDigits.end(),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// Code points of UTF-8 text; an ill-formed byte counts as one character.
std::u32string codePoints(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The leading bits give the sequence length: 0xC3 shifted right by 5 is 6, so 2 bytes. A
        // continuation byte such as 0x80 matches no pattern and gives 0.
        std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
        // The second test catches a sequence cut off by the end of the text, so the loop below
        // cannot read past it.
        if (length == 0 || i + length > text.size()) {
            out += static_cast<char32_t>(0xFFFD);
            ++i;
            continue;
        }
        // The mask drops the length bits of the first byte. For C3 A9 it is 0x1f, leaving 3;
        // shifted by 6 and joined with 0x29 that makes U+00E9.
        char32_t c = length == 1 ? b : b & (0x7f >> length);
        bool wellFormed = true;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) wellFormed = false;
            c = (c << 6) | (next & 0x3f);
        }
        if (!wellFormed) {
            out += static_cast<char32_t>(0xFFFD);
            // Moves on by one byte only, so the bytes after a bad lead are decoded afresh: C3 41
            // gives U+FFFD and then A.
            ++i;
            continue;
        }
        out += c;
        i += length;
    }
    return out;
}

std::string readWholeFile(const fs::path& file) {
    BoundedFile content = readBoundedFile(file, fileBounds::shortText);
    switch (content.outcome) {
        case BoundedFile::Outcome::read: return std::move(content.text);
        case BoundedFile::Outcome::missing:
        case BoundedFile::Outcome::unreadable:
            // The outcome carries an errno value, which the exception keeps so that a caller can
            // tell the causes apart.
            throw std::system_error(content.error, std::generic_category(), "Cannot read " + file.string());
        case BoundedFile::Outcome::notRegular:
        // Both leave the switch for the runtime_error below, which gives the reason in words.
        case BoundedFile::Outcome::tooLarge: break;
    }
    throw std::runtime_error("Cannot read " + file.string() + ": " + content.reason(fileBounds::shortText));
}

bool sameText(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp needs equal lengths, hence the size test first; its time does not depend on
    // where the texts differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

PasswordHelper::PasswordHelper() : PasswordHelper(constants().passwordPath, constants().defaultPassword) {}

PasswordHelper::PasswordHelper(fs::path passwordPath, std::string defaultPassword)
    : passwordPath(std::move(passwordPath)), defaultPassword(std::move(defaultPassword)) {}

std::string PasswordHelper::digest(std::string_view password) { return sha256Hex(password); }

bool PasswordHelper::isPasswordValid(std::string_view password) const {
    std::error_code ec;
    const auto status = fs::status(passwordPath, ec);
    // When the file's presence cannot be told, the default must not count.
    if (ec && ec != std::errc::no_such_file_or_directory) throw std::system_error(ec, passwordPath.string());
    // Once the file exists it alone decides. The match is exact, so a line feed after the digits
    // would refuse every password. If the file vanishes before the read, readWholeFile throws and
    // the default is not tried.
    if (fs::exists(status)) return sameText(readWholeFile(passwordPath), digest(password));
    // An installation without a default password has no password until
    // one is set: the empty text must not open it.
    if (defaultPassword.empty()) return false;
    // Both sides are hashed first, so the comparison takes the same time
    // whatever the lengths.
    return sameText(digest(password), digest(defaultPassword));
}

bool PasswordHelper::isValidNewPassword(std::string_view password) {
    std::u32string text = codePoints(password);
    // Only one final line feed is taken off: "Abcdefg1" with one still has 8 characters and
    // passes, "Abcdef1" with one has 7 and fails.
    if (!text.empty() && text.back() == U'\n') text.pop_back();
    // The size is in code points, not bytes, so an accented letter encoded in two bytes counts
    // once.
    if (text.size() < 8 || text.find(U'\n') != std::u32string::npos) return false;
    const bool digit = std::any_of(text.begin(), text.end(), isDecimalDigit);
    const bool lower = std::any_of(text.begin(), text.end(), [](char32_t c) { return c >= U'a' && c <= U'z'; });
    const bool upper = std::any_of(text.begin(), text.end(), [](char32_t c) { return c >= U'A' && c <= U'Z'; });
    return digit && lower && upper;
}

void PasswordHelper::savePassword(std::string_view password) const {
    // Writes the digest without a line feed, as the exact comparison in isPasswordValid requires.
    replaceFileAtomically(passwordPath, digest(password), secretFileMode);
}

void PasswordHelper::restrictFile() const {
    std::error_code ec;
    const auto status = fs::status(passwordPath, ec);
    // Returns quietly when there is no regular file to restrict or its mode is already right.
    if (ec || !fs::is_regular_file(status) || status.permissions() == secretFileMode) return;
    // Sets the mode to exactly this value, clearing other bits as well; this overload throws on
    // failure.
    fs::permissions(passwordPath, secretFileMode, fs::perm_options::replace);
}

void PasswordHelper::resetPassword() const {
    // Without this test the digest of the empty text would be saved, and the empty password would
    // then be accepted.
    if (defaultPassword.empty()) throw std::runtime_error("The installation has no default password");
    savePassword(defaultPassword);
}

}  // namespace quorral
