#pragma once
// Where the local copy of an instrument file lies in the store:
// <root>/<serial>/<folders>/<stem>_<YYYY-MM-DD_HH-MM-SS>.<ext>. Every piece
// that comes from an instrument (serial, folder names, file name) is made
// harmless first, so that the copy always lies under the root.
#include "deviceFile.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace quorral {

// A path piece as it may be used: an empty piece, ".", "..", or one that
// holds "/", "\" or NUL has those characters (all of them, for "" one "_")
// replaced by "_"; any other piece is kept.
std::string safePathPiece(std::string_view piece);

// "M001.WAV" created 2024-05-06 07:08:09 gives "M001_2024-05-06_07-08-09.WAV";
// a name without "." ends in ".".
std::string localFileName(std::string_view name, const DateTime& created);

// The folder of the copy: root/serial followed by the file's folders.
std::filesystem::path localFolder(const std::filesystem::path& root, std::string_view serial,
                                  std::string_view instrumentFolder);

// The whole local path; throws std::runtime_error when it would not lie
// under `root`.
std::filesystem::path localCopyPath(const std::filesystem::path& root, std::string_view serial,
                                    const DeviceFile& file);

// The instrument path of a listed file: its folder and name, "/" between
// the pieces and a leading "/" ("\" written as "/").
std::string instrumentPath(const DeviceFile& file);

// Where an unfinished copy is written: "<copy>.part". It is renamed over
// the copy once complete.
std::filesystem::path partialCopyPath(std::string_view copy);

// The bytes a copy in transfer holds so far: its unfinished part, else the
// copy itself, else 0.
long long bytesHeldSoFar(std::string_view copy);

// Whether `path` lies under `root` (both made absolute and normal).
bool liesUnder(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quorral
