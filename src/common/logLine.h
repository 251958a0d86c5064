#pragma once
// The bound on the text of one log entry. A longer text is cut at a
// character boundary and ends with the mark " [cut: <n> bytes in all]",
// so that no line of a log file exceeds 64 KiB with its time and level.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorral {

inline constexpr std::size_t maxLogTextBytes = 64 * 1024 - 128;

std::string cappedLogText(std::string_view text);

}  // namespace quorral
