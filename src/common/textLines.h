#pragma once
// Splitting text into lines or fields and trimming white space, the way the
// gateway reads its configuration-like text files and instrument replies.
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

// The lines of `text`, each with its line end. A CR LF or a lone CR line end
// becomes LF; the last line has no line end when the text does not end with one.
std::vector<std::string> splitLines(std::string_view text);

// The pieces of `text` between separators, empty ones included: "a,,b"
// gives "a", "", "b"; "" gives one empty piece. The pieces view `text`.
std::vector<std::string_view> splitFields(std::string_view text, char separator = ',');

// `text` without the white space (space, tab, line ends, vertical tab, form
// feed) at both ends.
std::string_view trimWhitespace(std::string_view text);

}  // namespace quorral
