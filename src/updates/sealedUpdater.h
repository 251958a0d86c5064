#pragma once
// The updater as it was checked: the file is opened once (not through a
// link), its bytes are read once, their SHA-256 digest is compared with the
// expected one, and the very bytes that passed are kept in a sealed
// in-memory file that nobody can change. The elevated start runs that
// in-memory file, so a file swapped in the update folder after the check
// never runs.
#include <cstdint>
#include <filesystem>
#include <string>

namespace quorral {

class SealedUpdater {
public:
    static constexpr std::uintmax_t maxBytes = 512u << 20;

    // Throws std::runtime_error("Error checking checksum") when the digest
    // differs (exact text compare with 64 lower-case hexadecimal digits),
    // and other failures when the file cannot be read or sealed.
    SealedUpdater(const std::filesystem::path& file, const std::string& expectedDigest);
    ~SealedUpdater();
    SealedUpdater(SealedUpdater&& other) noexcept;
    SealedUpdater(const SealedUpdater&) = delete;
    SealedUpdater& operator=(const SealedUpdater&) = delete;
    SealedUpdater& operator=(SealedUpdater&&) = delete;

    // The path that executes the checked bytes while this process lives:
    // /proc/<pid>/fd/<descriptor>.
    std::string execPath() const;
    // Keeps the in-memory file open until the process ends (the updater
    // may still be reading it while the program exits).
    void keepUntilExit();

private:
    int fd_ = -1;
};

// SHA-256 of a byte text as 64 lower-case hexadecimal digits.
std::string sha256Hex(const std::string& bytes);

}  // namespace quorral
