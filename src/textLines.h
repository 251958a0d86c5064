#pragma once
// Splitting text files into lines and trimming white space, the way the
// gateway reads its configuration-like text files.
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

// The lines of `text`, each with its line end. A CR LF or a lone CR line end
// becomes LF; the last line has no line end when the text does not end with one.
std::vector<std::string> splitLines(std::string_view text);

// `text` without the white space (space, tab, line ends, vertical tab, form
// feed) at both ends.
std::string_view trimWhitespace(std::string_view text);

}  // namespace quorral
