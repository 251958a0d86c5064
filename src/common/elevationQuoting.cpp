/*
 * Quotes texts for the POSIX shell, AppleScript and Windows command lines. The macOS command is
 * quoted in two layers: each word for the shell, then the joined line for AppleScript, and this
 * order must hold because AppleScript unwraps its layer first.
 */
#include "common/elevationQuoting.h"

#include <cstring>

namespace quorral {

std::string posixShellWord(const std::string& text) {
    if (text.empty()) return "''";
    bool safe = true;
    for (unsigned char c : text) {
        // strchr also finds the terminating '\0', so that character is excluded explicitly.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        (c != '\0' && std::strchr("_@%+=:,./-", c) != nullptr);
        if (!ok) {
            safe = false;
            break;
        }
    }
    if (safe) return text;
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quotes, adds the quote inside double quotes and reopens them: it's
            // becomes 'it'"'"'s'.
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string appleScriptString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string adminShellScript(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) {
        if (!line.empty()) line += ' ';
        line += posixShellWord(word);
    }
    return "do shell script " + appleScriptString(line) + " with administrator privileges";
}

std::string windowsArgument(const std::string& text) {
    if (!text.empty() && text.find_first_of(" \t\n\v\"") == std::string::npos) return text;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Doubles the pending backslashes and adds one for the quote: one backslash before a
            // quote becomes three.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes would otherwise escape the closing quote.
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

std::string windowsParameters(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out += ' ';
        out += windowsArgument(arg);
    }
    return out;
}

}  // namespace quorral
