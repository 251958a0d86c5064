#pragma once
// The file system of a simulated instrument: disks, each with a tree of
// folders and files, every entry with its first cluster as address. Folders
// are served as runs of 32-byte FAT short-name directory entries; a deleted
// entry keeps its place (first byte 0xE5), so the offsets of the others stay
// as they were. Not thread-safe: its instrument guards it.
#include "SimContent.h"
#include "common/dateTime.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorral::sim {

// One file or folder of a scenario's file tree.
struct SimFileItem {
    int disk = 0;
    std::string path;  // "/DATA/L0001.KVL"; the folders on the way are made as needed
    bool folder = false;
    std::uint64_t size = 0;
    std::optional<DateTime> created;
    std::optional<SimContent> content;  // pattern content when absent
    // When not empty, the path as names taken as is instead of `path`: any
    // characters ("a/b", "../..", "X;Y.KVL"), only the lengths of a short
    // name hold. For the names a faulty or hostile instrument may list.
    std::vector<std::string> names;
};

class SimFileSystem {
public:
    struct Entry {
        std::string name;  // "L0001.KVL", "DATA"
        bool folder = false;
        std::uint32_t address = 0;
        std::uint64_t size = 0;
        DateTime created;
    };

    explicit SimFileSystem(std::uint32_t clusterSize = 8192);

    std::uint32_t clusterSize() const { return clusterSize_; }

    // Makes the disk when it is missing; returns its root folder's address.
    std::uint32_t addDisk(int disk, DateTime created);
    bool hasDisk(int disk) const;
    std::uint32_t rootOf(int disk) const;  // throws std::out_of_range
    std::optional<int> diskOf(std::uint32_t address) const;
    bool isFolder(std::uint32_t address) const;
    std::optional<Entry> entry(std::uint32_t address) const;

    // "/" is the root; "/DATA/2024" a folder below it.
    std::optional<std::uint32_t> folderAt(int disk, std::string_view path) const;
    std::string pathOf(std::uint32_t folder) const;
    // Makes the folders of `path` that are missing (and the disk).
    std::uint32_t makeFolders(int disk, std::string_view path, DateTime created);
    // Adds an item's file or folder; throws std::invalid_argument on a bad name
    // or a name already taken.
    std::uint32_t add(const SimFileItem& plan, DateTime defaultDate, std::uint64_t defaultSeed);

    std::uint32_t addFolder(std::uint32_t parent, std::string_view name, DateTime created);
    std::uint32_t addFile(std::uint32_t folder, std::string_view name, std::uint64_t size, DateTime created,
                          SimContent content);

    // The live entries of a folder in directory order, without "." and "..".
    std::vector<Entry> list(std::uint32_t folder) const;
    std::optional<Entry> find(std::uint32_t folder, std::string_view name) const;
    // Byte offset of the entry of `address` in the directory data of `folder`.
    std::optional<std::uint64_t> entryOffset(std::uint32_t folder, std::uint32_t address) const;
    // Deletes a file (not a folder); false when the folder holds no such file.
    bool remove(std::uint32_t folder, std::string_view name);
    void setSize(std::uint32_t file, std::uint64_t size);

    // Up to `length` bytes from `offset` of a folder's directory data or of a
    // file; nothing when the address is neither.
    std::optional<Bytes> read(std::uint32_t address, std::uint64_t offset, std::uint64_t length) const;
    // A folder's directory data: its entries ("." and ".." first in a
    // subfolder), then zero bytes up to a whole number of clusters, at least
    // one zero entry marking the end.
    Bytes folderImage(std::uint32_t folder) const;
    std::uint64_t usedBytes() const;

    // The 32-byte directory entry of an entry.
    static std::array<char, 32> directoryEntry(const Entry& entry);
    static bool validName(std::string_view name, bool folder);
    // A name taken as is: a folder's whole name is its 8-byte base; a file's
    // is split at its last "." into base and extension (8 and 3 bytes). It
    // may not start with NUL or 0xE5, which mark the end or a deleted entry.
    static bool fitsEntry(std::string_view name, bool folder);

private:
    struct Node {
        Entry entry;
        int disk = 0;
        std::uint32_t parent = 0;  // 0 for a root
        std::optional<SimContent> content;
        struct Slot {
            std::uint32_t address = 0;
            std::optional<std::array<char, 32>> deleted;  // the entry as it was, first byte 0xE5
        };
        std::vector<Slot> slots;
    };

    std::uint32_t allocate(std::uint64_t size);
    const Node& node(std::uint32_t address) const;
    Node& node(std::uint32_t address);
    std::uint32_t insert(std::uint32_t parent, Entry entry, std::optional<SimContent> content, bool asIs = false);
    std::uint32_t addAsIs(const SimFileItem& plan, DateTime created, SimContent content);

    std::uint32_t clusterSize_;
    std::uint32_t nextCluster_ = 2;
    std::map<int, std::uint32_t> roots_;
    std::map<std::uint32_t, Node> nodes_;
};

}  // namespace quorral::sim
