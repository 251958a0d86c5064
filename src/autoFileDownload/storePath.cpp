/*
 * Works out where the copy of an instrument's file lies, from text that the instrument supplies.
 * localCopyPath is the main path through the code: it joins localFolder and localFileName, which
 * pass the supplied pieces through safePathPiece, and then has liesUnder check the result against
 * the root. The functions share no state. Apart from the size lookup and the path checks, which
 * read the disk, they only transform text.
 */
#include "autoFileDownload/storePath.h"

#include "common/dateTime.h"

#include <stdexcept>
#include <system_error>

namespace quorral {

namespace fs = std::filesystem;

std::string safePathPiece(std::string_view piece) {
    if (piece.empty()) return "_";
    if (piece == "." || piece == "..") return std::string(piece.size(), '_');
    std::string safe(piece);
    for (auto& c : safe) {
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    }
    return safe;
}

std::string localFileName(std::string_view name, const DateTime& created) {
    const std::string safe = safePathPiece(name);
    // The stem ends at the first dot and the extension at the second, so "a.b.c" gives the stem
    // "a" and the extension "b".
    const auto dot = safe.find('.');
    const std::string stem = safe.substr(0, dot);
    std::string extension;
    if (dot != std::string::npos) {
        const auto rest = safe.substr(dot + 1);
        extension = rest.substr(0, rest.find('.'));
    }
    return stem + "_" + formatDateTime(created, "%Y-%m-%d_%H-%M-%S") + "." + extension;
}

fs::path localFolder(const fs::path& root, std::string_view serial, std::string_view instrumentFolder) {
    fs::path folder = root / safePathPiece(serial);
    std::string piece;
    std::string folderText(instrumentFolder);
    for (auto& c : folderText) {
        if (c == '\\') c = '/';
    }
    std::size_t start = 0;
    while (start <= folderText.size()) {
        const auto end = folderText.find('/', start);
        piece = folderText.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Empty pieces from leading, trailing or doubled separators are dropped before
        // safePathPiece would turn them into "_": "\A\\B/" adds just A and B.
        if (!piece.empty()) folder /= safePathPiece(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return folder;
}

fs::path partialCopyPath(std::string_view copy) {
    std::string part(copy);
    part += ".part";
    return part;
}

long long bytesHeldSoFar(std::string_view copy) {
    std::error_code error;
    auto size = fs::file_size(partialCopyPath(copy), error);
    if (error) size = fs::file_size(fs::path(copy), error);
    return error ? 0 : static_cast<long long>(size);
}

bool liesUnder(const fs::path& path, const fs::path& root) {
    const fs::path full = fs::weakly_canonical(fs::absolute(path));
    const fs::path base = fs::weakly_canonical(fs::absolute(root));
    // The root itself gives "." and a path beside it starts with "..", so both count as outside;
    // no relative form at all gives an empty path.
    const fs::path relative = full.lexically_relative(base);
    if (relative.empty() || relative == ".") return false;
    return *relative.begin() != "..";
}

fs::path localCopyPath(const fs::path& root, std::string_view serial, const DeviceFile& file) {
    const fs::path path = localFolder(root, serial, file.path()) / localFileName(file.name, file.creationDate);
    if (!liesUnder(path, root)) throw std::runtime_error("local path outside the store: " + path.string());
    return path;
}

std::string instrumentPath(const DeviceFile& file) {
    std::string text = joinedPath(file.path(), file.name);
    for (auto& c : text) {
        if (c == '\\') c = '/';
    }
    if (text.empty() || text.front() != '/') text.insert(text.begin(), '/');
    return text;
}

}  // namespace quorral
