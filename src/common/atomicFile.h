#pragma once
// Replaces a file's whole content so that readers and a crash only ever see
// the old or the complete new content: the text goes to a new file beside
// the target, is flushed to disk and renamed over it. A symbolic link is
// followed; an existing file keeps its mode and, where allowed, its owner.
#include <filesystem>
#include <string>

namespace quorral {

// The mode of a file that holds a secret: only its owner reads and writes it.
inline constexpr std::filesystem::perms secretFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

void replaceFileAtomically(const std::filesystem::path& path, const std::string& text);
// The same, the new file getting exactly `mode` whatever the old one had
// (0600 for secrets: no other user can read it at any moment).
void replaceFileAtomically(const std::filesystem::path& path, const std::string& text, std::filesystem::perms mode);

// Puts a file written in full beside its target in the target's place so
// that a crash leaves the old or the complete new file: `finished` is
// flushed to disk, renamed over `target`, and the rename flushed with the
// folder.
void moveIntoPlaceDurably(const std::filesystem::path& finished, const std::filesystem::path& target);

}  // namespace quorral
