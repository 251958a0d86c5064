#pragma once
// A look at SQLite's write-ahead log beside a database before it is opened:
// SQLite takes the log's frames up to the first one that does not check out
// and drops the rest without a word. This finds out whether it will drop
// frames of the log's current run (damaged bytes), as opposed to frames left
// over from an earlier run of the log, which are dropped by design.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorral {

struct WalDamage {
    std::uintmax_t size = 0;        // bytes of the log
    std::uintmax_t goodFrames = 0;  // frames SQLite will take
    std::string problem;            // what is wrong
};

// What is wrong with the log `wal`; none when it is missing, empty or whole.
std::optional<WalDamage> checkWriteAheadLog(const std::filesystem::path& wal);

}  // namespace quorral
