#pragma once
// The folder tree of an instrument: read folder by folder from its 32-byte
// directory entries through a DeviceFileInterface, cached per instrument
// serial (the last tree read), offered as a nested record, a flat list and
// a path lookup.
//
// Paths name a file from the listing root: "/", each folder name followed
// by "/", then the file name. Lookups split a path at every "/" and drop the
// piece before the first one; names compare exactly.
#include "Device/DeviceFileInterface.h"
#include "FileFilter.h"
#include "deviceFile.h"
#include "common/json.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorral {

// One folder: its subfolders in the order of their entries, then its files
// ("."). A tree keeps its shape once stored; the records are shared with
// every holder.
struct FolderTree {
    // The folder's first cluster, as its parent's entry (or the caller, for
    // the listing root) gave it.
    long long address = -1;
    std::vector<std::pair<std::string, std::shared_ptr<const FolderTree>>> folders;
    std::vector<DeviceFilePtr> files;

    // The subfolder of that name, or null.
    const FolderTree* folder(std::string_view name) const;
};

using parseResultType = std::shared_ptr<const FolderTree>;

class connectionHelper;

// The first cluster of the root folder of the instrument's working disk,
// where its listings start. Throws when the instrument names none.
long long workingFolderAddress(connectionHelper& connection);

// A lookup that cannot walk the cached tree: no tree for the instrument, a
// folder on the way missing, or "Folder structure corrupted".
class FolderLookupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FolderParser {
public:
    // Directory data per read: 256 entries.
    static constexpr long long readLength = 8192;
    // An empty reply is asked again this often before the parse fails.
    static constexpr int emptyReplyRepeats = 3;
    // Folders nested deeper below the listing root are not read.
    static constexpr int maxDepth = 32;
    // A FAT folder holds at most 65536 entries; reading stops there.
    static constexpr long long maxFolderBytes = 65536LL * 32;

    FolderParser(long long folderAddress, DeviceFileInterface& deviceFileInterface, std::string_view folderName = "");

    // Asks the serial, reads the whole tree, stores it as the instrument's
    // last parse result and returns it. Link failures end it and leave the
    // cache untouched.
    parseResultType parseFolder();

    // Every file of a fresh tree that passes `filter`, each with its absolute
    // folder path set ("/", "/SUB").
    std::vector<DeviceFilePtr> FolderFlat(const FileFilter& filter = defaultFolderFlatFilter());
    // A JSON array of the passing files' records named by full path.
    Json FolderFlatAsJson(const FileFilter& filter = defaultFlatJsonFilter());
    // The nested FolderTreeRecord of a fresh tree.
    Json FolderTreeAsJson(const FileFilter& filter = defaultTreeJsonFilter());

    // Whether the cached tree of `deviceSerial` holds a file at `path`.
    // Throws FolderLookupError when the instrument was never parsed.
    static bool isFileAvailable(const std::string& deviceSerial, std::string_view path);
    // The first cluster of the folder that holds the file at `path`, or no
    // value for a file of the listing root. Throws FolderLookupError when
    // the instrument was never parsed, a folder on the way is missing, a
    // step names the file list ("."), or the path has no "/".
    static std::optional<long long> getFileFolder(const std::string& deviceSerial, std::string_view path);

    // The cached tree of an instrument; null when it was never parsed.
    static parseResultType lastParseResult(const std::string& deviceSerial);

    // Makes every command set find a file's folder through this tree when it
    // deletes a file. Done once at start-up; repeating it is harmless.
    static void installFolderLocator();

    // The tree of this parser's folder, without the serial or the cache.
    std::shared_ptr<FolderTree> _parseFolder();

    static Json _parseFolderFlat(const std::string& currentPath, const FolderTree& filesstruct, const FileFilter& filter);
    static std::vector<DeviceFilePtr> FolderFlatWalk(const std::string& currentPath, const FolderTree& filesstruct,
                                                  const FileFilter& filter);
    static Json FolderTreeAsJsonWalk(const FolderTree& filesstruct, const FileFilter& filter);

    static const FileFilter& defaultFolderFlatFilter();
    static const FileFilter& defaultFlatJsonFilter();
    static const FileFilter& defaultTreeJsonFilter();

    const long long folderAddress;
    DeviceFileInterface& deviceFileInterface;
    const std::string folderPath;

private:
    std::shared_ptr<FolderTree> parseBelow(int depth, std::vector<long long>& visited);
    Bytes readAt(long long offset);
    void logEntryError(std::string_view text) const;
};

}  // namespace quorral
