/*
 * Builds the record of one device file or folder and puts its names, paths and dates into
 * comparable forms. Path text is split into components and rejoined, so a folder set through
 * setPath and the full path built from it share one spelling, which the comparisons with text and
 * catalogue rows rely on. Everything but the folder is fixed at construction; the folder sits
 * behind a mutex and is read through path().
 */
#include "deviceFile.h"

#include <vector>

namespace quorral {

namespace {

// Written by text() and asDict() and parsed by equalsCatalogRow(), so a change here alters both
// the output and the row dates accepted.
constexpr std::string_view creationForm = "%Y-%m-%d %H:%M:%S";

// "A.TXT" gives "TXT", while "README" and "A.B.TXT" both give the empty text.
std::string extensionOf(const std::string& name) {
    const auto dot = name.find('.');
    if (dot == std::string::npos || name.find('.', dot + 1) != std::string::npos) return {};
    return name.substr(dot + 1);
}

std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // A start equal to the size still yields one last, empty piece, which is dropped; end + 1 then
    // passes the size and ends the loop, even for empty text.
    while (start <= text.size()) {
        const auto end = std::min(text.find('/', start), text.size());
        const auto piece = text.substr(start, end - start);
        if (!piece.empty() && piece != ".") out.push_back(piece);
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string normalizedPath(std::string_view text) {
    std::string out = text.starts_with('/') ? "/" : "";
    bool first = true;
    for (const auto piece : components(text)) {
        if (!first) out += '/';
        out += piece;
        first = false;
    }
    return out;
}

std::string joinedPath(std::string_view path, std::string_view name) {
    const std::string folder = normalizedPath(path);
    if (folder.empty()) return normalizedPath(name);
    if (folder == "/") return normalizedPath("/" + std::string(name));
    return normalizedPath(folder + "/" + std::string(name));
}

// The extension is taken from the member `name`, already initialized because it is declared first;
// the parameter has been moved from by then.
DeviceFile::DeviceFile(std::string name_, long long size_, DateTime creationDate_, long long address, bool isFolder_)
    : name(std::move(name_)),
      extension(extensionOf(name)),
      size(size_),
      creationDate(creationDate_),
      _address(address),
      _isFolder(isFolder_) {}

DeviceFile::DeviceFile(Placeholder, std::string name_, long long size_, DateTime creationDate_, long long address)
    : name(std::move(name_)), extension(), size(size_), creationDate(creationDate_), _address(address), _isFolder(false) {}

// A mutex cannot be copied, so the copy gets its own and reads the other's folder under that one's
// lock.
DeviceFile::DeviceFile(const DeviceFile& other)
    : name(other.name),
      extension(other.extension),
      size(other.size),
      creationDate(other.creationDate),
      _address(other._address),
      _isFolder(other._isFolder),
      path_(other.path()) {}

std::string DeviceFile::path() const {
    std::lock_guard guard(pathMutex_);
    return path_;
}

void DeviceFile::setPath(std::string_view folder) {
    // Normalizing before locking keeps the guarded part down to a move.
    std::string value = normalizedPath(folder);
    std::lock_guard guard(pathMutex_);
    path_ = std::move(value);
}

std::string DeviceFile::fullPath() const { return joinedPath(path(), name); }

std::string DeviceFile::text() const {
    return "File: " + name + " size: " + std::to_string(size) +
           ", created at: " + formatDateTime(creationDate, creationForm);
}

Json DeviceFile::asDict(std::string_view prefix) const {
    Json record = Json::object();
    record["name"] = std::string(prefix) + name;
    record["size"] = size;
    record["dateCreated"] = formatDateTime(creationDate, creationForm);
    record["type"] = extension;
    return record;
}

bool DeviceFile::operator==(const DeviceFile& other) const { return name == other.name && _address == other._address; }

bool DeviceFile::operator==(std::string_view text) const { return text == fullPath() || text == name; }

bool DeviceFile::equalsCatalogRow(std::string_view onDevicePath, long long onDeviceSize,
                                  std::string_view date_created) const {
    // The row's path is compared as it stands: "/DATA//A.TXT" does not match "/DATA/A.TXT".
    if (fullPath() != onDevicePath) return false;
    if (size != onDeviceSize) return false;
    return creationDate == parseDateTime(date_created, creationForm);
}

NoneFile::NoneFile() : DeviceFile(Placeholder{}, "None", -1, DateTime{1, 1, 1, 0, 0, 0}, -1) {}

}  // namespace quorral
