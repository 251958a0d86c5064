#pragma once
// One file or folder of an instrument's file system, as its 32-byte
// directory entry describes it (FileParser builds it), and the placeholder
// NoneFile for a deleted entry.
//
// Records are shared: the folder tree, the flat lists and the download
// engine hold the same objects. Only `path` changes after construction, and
// its reads and writes are guarded, so one thread may set it while others
// read it.
#include "common/json.h"
#include "common/dateTime.h"

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorral {

// A path value: its non-empty components other than ".", with a leading "/"
// when the text had one. "/DATA/" and "/DATA" give "/DATA", "" gives "",
// "/" gives "/".
std::string normalizedPath(std::string_view text);
// `path` with `name` joined to it as one more component, "/" between them.
std::string joinedPath(std::string_view path, std::string_view name);

// A row of the automatic-download catalogue as far as a file record reads
// it: the path on the instrument, its size and its creation time text.
template <class Row>
concept CatalogFileRow = requires(const Row& row) {
    { row.onDevicePath } -> std::convertible_to<std::string_view>;
    { row.onDeviceSize } -> std::convertible_to<long long>;
    { row.date_created } -> std::convertible_to<std::string_view>;
};

class DeviceFile {
public:
    static constexpr DateTime defaultCreationDate{1900, 1, 1, 0, 0, 0};

    explicit DeviceFile(std::string name = "", long long size = 0, DateTime creationDate = defaultCreationDate,
                        long long address = -1, bool isFolder = false);
    virtual ~DeviceFile() = default;
    DeviceFile(const DeviceFile& other);
    DeviceFile& operator=(const DeviceFile&) = delete;

    const std::string name;
    // The part of `name` after its dot when it holds exactly one dot.
    const std::string extension;
    const long long size;
    const DateTime creationDate;
    // The first cluster of the file or folder.
    const long long _address;
    const bool _isFolder;

    bool isFolder() const { return _isFolder; }
    virtual bool exists() const { return true; }

    // The folder that holds the entry, as a path value.
    std::string path() const;
    void setPath(std::string_view folder);
    // `path` joined with `name`: "/DATA/A.TXT", "A.TXT", "DATA/A.TXT".
    std::string fullPath() const;

    // "File: A.TXT size: 10, created at: 2024-05-01 08:30:00".
    virtual std::string text() const;
    // The bare name, as a list of records shows it.
    std::string shortText() const { return name; }

    // {"name": prefix + name, "size", "dateCreated", "type"}.
    Json asDict(std::string_view prefix = "") const;

    // Same name and same first cluster.
    bool operator==(const DeviceFile& other) const;
    // The full path text, or else the bare name; exact and case-sensitive.
    bool operator==(std::string_view text) const;
    // Same full path, size and creation time (the row's date read in the
    // form "%Y-%m-%d %H:%M:%S", only once path and size agree; a row date
    // outside that form throws ConversionError).
    template <CatalogFileRow Row>
    bool operator==(const Row& row) const {
        return equalsCatalogRow(row.onDevicePath, static_cast<long long>(row.onDeviceSize), row.date_created);
    }
    bool equalsCatalogRow(std::string_view onDevicePath, long long onDeviceSize, std::string_view date_created) const;

protected:
    struct Placeholder {};
    // For NoneFile: sets the fields as given, derives nothing.
    DeviceFile(Placeholder, std::string name, long long size, DateTime creationDate, long long address);

private:
    mutable std::mutex pathMutex_;
    std::string path_;
};

// What a deleted directory entry gives: it does not exist.
class NoneFile : public DeviceFile {
public:
    NoneFile();
    bool exists() const override { return false; }
    std::string text() const override { return "None file"; }
};

using DeviceFilePtr = std::shared_ptr<DeviceFile>;

}  // namespace quorral

template <>
struct std::hash<quorral::DeviceFile> {
    std::size_t operator()(const quorral::DeviceFile& file) const noexcept {
        return std::hash<std::string>()(file.name);
    }
};
