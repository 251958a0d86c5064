/*
 * Picks an unused timestamped name next to a damaged file and renames the file to it.
 */
#include "movedAside.h"

#include "valueRules.h"

#include <string>

namespace quorral {

namespace fs = std::filesystem;

fs::path damagedFileName(const fs::path& file) {
    const std::string stem = file.string() + ".damaged-" + formatDateTime(nowLocal(), "%Y%m%d-%H%M%S");
    fs::path target = stem;
    // The bare stem counts as the first name, so a third file within one second gets "-3".
    for (int n = 2; fs::exists(target); ++n) target = stem + "-" + std::to_string(n);
    return target;
}

fs::path moveAside(const fs::path& file) {
    const fs::path target = damagedFileName(file);
    fs::rename(file, target);
    return target;
}

}  // namespace quorral
