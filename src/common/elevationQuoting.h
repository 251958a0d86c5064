#pragma once
// Command lines handed to the systems' elevation: the AppleScript that runs
// the updater through "do shell script … with administrator privileges" on
// macOS, and the parameter text of the Windows shell's "runas". Every path
// is quoted for the language it is put into, so no character of a path can
// end the string it stands in.
#include <string>
#include <vector>

namespace quorral {

// POSIX shell word: unquoted when it is not empty and consists only of
// letters, digits and _@%+=:,./- (ASCII); otherwise in single quotes, an
// inner single quote written '"'"'; the empty text as ''.
std::string posixShellWord(const std::string& text);

// An AppleScript string literal: in double quotes, with backslash and
// double quote escaped by a backslash.
std::string appleScriptString(const std::string& text);

// do shell script "<words joined by blanks>" with administrator privileges
std::string adminShellScript(const std::vector<std::string>& words);

// One argument of a Windows command line as the C runtime splits it:
// unquoted when it has no blank, tab, line feed or double quote and is not
// empty; otherwise in double quotes, with backslashes before a quote (and
// before the closing quote) doubled and the quote escaped.
std::string windowsArgument(const std::string& text);
// The arguments quoted and joined by single blanks.
std::string windowsParameters(const std::vector<std::string>& args);

}  // namespace quorral
