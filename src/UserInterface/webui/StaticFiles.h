#pragma once
// The files of the web UI's static folder, served unchanged under /static/.
#include "UserInterface/webui/WebMessage.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorral {

// `text` with each "%XY" replaced by the byte it stands for; none when a
// "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecoded(std::string_view text);

// The file that `relative` (the part of the path after "/static/",
// percent-decoded) names inside `folder`; none when it climbs out of the
// folder (through "..", an absolute part or a link), or names no regular file.
std::optional<std::filesystem::path> staticFile(const std::filesystem::path& folder, std::string_view relative);

// The content type of a file by its extension.
std::string_view contentTypeOf(const std::filesystem::path& file);

// The file as a reply with its content type; 404 when it is missing.
WebReply fileReply(const std::optional<std::filesystem::path>& file);

}  // namespace quorral
