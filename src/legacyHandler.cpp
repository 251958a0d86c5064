#include "legacyHandler.h"

#include "common/atomicFile.h"
#include "common/boundedFile.h"
#include "common/jsonText.h"
#include "common/textLines.h"


#include <cerrno>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace quorral {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view killModeText = "KillMode=";
constexpr std::string_view killModeLine = "KillMode=process\n";

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::vector<std::string> readUnitLines(const fs::path& path) {
    const BoundedFile read = readBoundedFile(path, fileBounds::document);
    if (read.outcome == BoundedFile::Outcome::missing || read.outcome == BoundedFile::Outcome::unreadable) {
        errno = read.error;
        throwErrno("cannot open " + path.string());
    }
    if (!read) throw std::runtime_error("cannot read " + path.string() + ": " + read.reason(fileBounds::document));
    const std::string& text = read.text;
    if (toValidUtf8(text) != text) throw std::runtime_error(path.string() + " is not UTF-8 text");
    return splitLines(text);
}


}  // namespace

void ensure_killmode_process(const fs::path& path, std::ostream& out) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        out << "Error: " << path.string() << " no service file found." << std::endl;
        return;
    }
    const std::vector<std::string> lines = readUnitLines(path);

    bool hasKillMode = false;
    for (const std::string& line : lines) hasKillMode = hasKillMode || line.find(killModeText) != std::string::npos;
    if (hasKillMode) return;

    std::vector<std::string> updated;
    updated.reserve(lines.size() + 1);
    bool inService = false;
    bool inserted = false;
    for (const std::string& line : lines) {
        const std::string_view trimmed = trimWhitespace(line);
        if (trimmed.starts_with("[Service]")) {
            inService = true;
        } else if (inService && trimmed.starts_with("[") && !inserted) {
            updated.emplace_back(killModeLine);
            inserted = true;
            inService = false;
        }
        updated.push_back(line);
    }
    if (inService && !inserted) {
        if (!updated.empty() && !updated.back().ends_with('\n')) updated.back() += '\n';
        updated.emplace_back(killModeLine);
    }

    std::string text;
    for (const std::string& line : updated) text += line;
    replaceFileAtomically(path, text);
}

void ensure_killmode_process(const fs::path& path) { ensure_killmode_process(path, std::cout); }

void fixServiceUnit(std::string_view gatewaySerial, const fs::path& path, std::ostream& out, std::ostream& err) {
    if (gatewaySerial.empty()) return;
    try {
        ensure_killmode_process(path, out);
    } catch (const std::exception& error) {
        err << "Error: could not update " << path.string() << ": " << error.what() << std::endl;
    }
}

void fixServiceUnit(std::string_view gatewaySerial) {
    fixServiceUnit(gatewaySerial, service_file, std::cout, std::cerr);
}

}  // namespace quorral
