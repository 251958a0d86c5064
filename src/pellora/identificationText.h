#pragma once
// The identification text of the installation: the shared secret that the
// challenge answer of the cloud link is made with. It lives in a file of
// the installation (pelloraIdentification.txt in the asset folder), never
// in the program, and is never logged.
#include <filesystem>
#include <string>

namespace quorral {

inline constexpr std::size_t identificationTextLength = 25;

// <asset folder>/pelloraIdentification.txt.
std::filesystem::path identificationTextFile();

// Reads the text: the file's content without trailing line breaks and
// blanks, which must be exactly 25 printable ASCII characters without a
// blank. Throws std::runtime_error saying what is wrong (a missing file,
// a wrong length or character); the message never holds the content.
std::string readIdentificationText(const std::filesystem::path& file);

}  // namespace quorral
