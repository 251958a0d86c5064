/*
 * Picks one free, time-stamped name for a damaged file, then renames its companions and last the
 * file itself to match.
 */
#include "common/movedAside.h"

#include "common/dateTime.h"

#include <string>
#include <system_error>

namespace quorral {

namespace fs = std::filesystem;

namespace {

fs::path damagedFileName(const fs::path& file) {
    const std::string stem = file.string() + ".damaged-" + formatDateTime(nowLocal(), "%Y%m%d-%H%M%S");
    fs::path target = stem;
    // Each try builds on the unchanged stem, so "-3" replaces "-2" instead of following it.
    for (int n = 2; fs::exists(target); ++n) target = stem + "-" + std::to_string(n);
    return target;
}

}  // namespace

fs::path moveAside(const fs::path& file, std::span<const char* const> companions) {
    const fs::path target = damagedFileName(file);
    for (const char* suffix : companions) {
        const fs::path from = file.string() + suffix;
        const fs::path to = target.string() + suffix;
        std::error_code ec;
        fs::rename(from, to, ec);
        // A companion that does not exist is skipped; another error ends the move before the main
        // file is touched.
        if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot move", from, to, ec);
    }
    fs::rename(file, target);
    return target;
}

}  // namespace quorral
