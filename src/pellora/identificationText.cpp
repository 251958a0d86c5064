/*
 * Locates the identification text in the asset folder and reads it through a size-bounded read,
 * then trims it and checks its length and characters. The error messages name the file and the
 * length found, but no content.
 */
#include "pellora/identificationText.h"

#include "helpers.h"
#include "common/boundedFile.h"

#include <stdexcept>

namespace quorral {

std::filesystem::path identificationTextFile() { return getAssetsPath() / "pelloraIdentification.txt"; }

std::string readIdentificationText(const std::filesystem::path& file) {
    BoundedFile content = readBoundedFile(file, fileBounds::shortText);
    if (!content) {
        throw std::runtime_error("the identification text file " + file.string() + " cannot be read: " +
                                 content.reason(fileBounds::shortText));
    }
    std::string text = std::move(content.text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Counted after trimming, so a final line break does no harm; a leading blank is kept and
    // refused by the character check.
    if (text.size() != identificationTextLength) {
        throw std::runtime_error("the identification text in " + file.string() + " must have " +
                                 std::to_string(identificationTextLength) + " characters, it has " +
                                 std::to_string(text.size()));
    }
    for (const char c : text) {
        // Bytes from 0x80 up are refused whether char is signed or not: they are either negative
        // or above 0x7E.
        if (c < 0x21 || c > 0x7E) {
            throw std::runtime_error("the identification text in " + file.string() +
                                     " may hold only printable ASCII characters without blanks");
        }
    }
    return text;
}

}  // namespace quorral
