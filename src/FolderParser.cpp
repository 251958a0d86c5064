/*
 * Reads an instrument's folder tree over its file interface, keeps the last tree per serial and
 * serves listings and path lookups. parseFolder asks the serial, lets parseBelow descend folder by
 * folder and stores the tree only when it is complete. The three listing calls start with such a
 * fresh parse, while isFileAvailable and getFileFolder use the stored tree alone, so a parse must
 * come first. One mutex guards the store, which the whole process shares; a reader holds its tree
 * by shared pointer and keeps it when a newer one takes its place.
 */
#include "FolderParser.h"

#include "Device/connectionHelper.h"
#include "FileParser.h"
#include "logger.h"
#include "common/wholeNumber.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace quorral {

namespace {

std::mutex cacheMutex;
std::map<std::string, parseResultType, std::less<>>& cache() {
    static std::map<std::string, parseResultType, std::less<>> trees;
    return trees;
}

void storeTree(const std::string& serial, parseResultType tree) {
    std::lock_guard guard(cacheMutex);
    cache()[serial] = std::move(tree);
}

parseResultType cachedTree(const std::string& serial) {
    std::lock_guard guard(cacheMutex);
    const auto it = cache().find(serial);
    return it == cache().end() ? nullptr : it->second;
}

parseResultType requireTree(const std::string& serial) {
    auto tree = cachedTree(serial);
    if (!tree) throw FolderLookupError("No folder tree of device " + serial + "; parse its folders first");
    return tree;
}

// The steps of a lookup path: split at every "/", the first piece dropped.
std::vector<std::string> stepsOf(std::string_view path) {
    // "/SUB/A.WAV" gives "SUB" and "A.WAV", "/SUB/" gives "SUB" and an empty last step, and
    // "A.WAV" without a "/" gives no step at all.
    std::vector<std::string> steps;
    std::size_t start = path.find('/');
    while (start != std::string_view::npos) {
        const auto end = path.find('/', start + 1);
        steps.emplace_back(path.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
        start = end;
    }
    return steps;
}

// Keeps folder names unique within one tree: a second entry of the same name replaces the earlier
// subtree but takes over its place in the order.
void setFolder(FolderTree& tree, const std::string& name, std::shared_ptr<const FolderTree> subtree) {
    for (auto& [key, value] : tree.folders) {
        if (key == name) {
            value = std::move(subtree);
            return;
        }
    }
    tree.folders.emplace_back(name, std::move(subtree));
}

}  // namespace

long long workingFolderAddress(connectionHelper& connection) {
    const auto disk = connection.getWorkingDisk();
    if (!disk) throw std::runtime_error("the device did not name its working disk");
    return parseInteger(disk->folder());
}

const FolderTree* FolderTree::folder(std::string_view name) const {
    for (const auto& [key, value] : folders) {
        if (key == name) return value.get();
    }
    return nullptr;
}

// The interface is held by reference and must outlive the parser; the normalized folder name is
// the path that records get while the folder is read.
FolderParser::FolderParser(long long folderAddress_, DeviceFileInterface& deviceFileInterface_,
                           std::string_view folderName)
    : folderAddress(folderAddress_), deviceFileInterface(deviceFileInterface_), folderPath(normalizedPath(folderName)) {}

parseResultType FolderParser::parseFolder() {
    const auto serial = deviceFileInterface.get_serial();
    if (!serial) throw std::runtime_error("the device's serial could not be read");
    parseResultType tree = _parseFolder();
    storeTree(*serial, tree);
    return tree;
}

std::shared_ptr<FolderTree> FolderParser::_parseFolder() {
    std::vector<long long> visited{folderAddress};
    return parseBelow(0, visited);
}

// Returns at least one byte or throws, so the loop in parseBelow advances with each read. A failed
// read ends the parse at once; an empty reply is asked again, which makes four reads at the same
// offset before it counts as a failure.
Bytes FolderParser::readAt(long long offset) {
    for (int attempt = 0;; ++attempt) {
        auto reply = deviceFileInterface.readFolderData(folderAddress, offset, readLength);
        if (!reply) {
            throw std::runtime_error("reading the folder at address " + std::to_string(folderAddress) + " failed");
        }
        if (!reply->empty()) return std::move(*reply);
        if (attempt == emptyReplyRepeats) {
            throw std::runtime_error("the folder at address " + std::to_string(folderAddress) + " gave no data at offset " +
                                     std::to_string(offset));
        }
    }
}

void FolderParser::logEntryError(std::string_view text) const {
    logger().error("Error parsing file in folder at address " + std::to_string(folderAddress) +
                   " with error: " + std::string(text));
}

// Reads one folder and, through a new parser per subfolder, everything below it. `visited` is one
// list for the whole parse, starting with the listing root, so a folder address is read once even
// when several entries name it.
std::shared_ptr<FolderTree> FolderParser::parseBelow(int depth, std::vector<long long>& visited) {
    auto tree = std::make_shared<FolderTree>();
    tree->address = folderAddress;
    const FileFactory factory;
    long long offset = 0;
    while (offset < maxFolderBytes) {
        const Bytes reply = readAt(offset);
        // Advances by what arrived, not by what was asked: after a reply of 4096 bytes to a
        // request for 8192 the next read starts at 4096.
        offset += static_cast<long long>(reply.size());
        for (std::size_t at = 0; at < reply.size(); at += FileFactory::entrySize) {
            const std::string_view piece = std::string_view(reply).substr(at, FileFactory::entrySize);
            // A zero first byte marks the end of a FAT folder, so the rest of the reply is ignored
            // and no further read is made.
            if (piece[0] == '\0') return tree;
            DeviceFilePtr record;
            try {
                record = factory.parseBytes(piece);
                record->setPath(folderPath);
            } catch (const std::exception& e) {
                // An entry that cannot be parsed costs only itself. The reads lie outside this
                // try, so a link failure in this folder or below it ends the whole parse.
                logEntryError(e.what());
                continue;
            }
            // "." and ".." stand for the folder itself and its parent; following them would lead
            // out of the descent.
            if (!record->exists() || record->name == "." || record->name == "..") continue;
            if (!record->isFolder()) {
                tree->files.push_back(std::move(record));
                continue;
            }
            // The listing root has depth 0, so a folder at depth 32 is still read, while its own
            // subfolders would be at 33 and are only logged.
            if (depth + 1 > maxDepth) {
                logEntryError("folder " + record->name + " lies deeper than " + std::to_string(maxDepth) +
                              " levels; not read");
                continue;
            }
            if (std::find(visited.begin(), visited.end(), record->_address) != visited.end()) {
                logEntryError("folder " + record->name + " leads back to the folder at address " +
                              std::to_string(record->_address) + "; not read again");
                continue;
            }
            // Entered before the descent, so that an entry further down that points back here is
            // caught; without this a damaged folder could send the parse round in a loop.
            visited.push_back(record->_address);
            FolderParser below(record->_address, deviceFileInterface, joinedPath(folderPath, record->name));
            setFolder(*tree, record->name, below.parseBelow(depth + 1, visited));
        }
    }
    return tree;
}

std::vector<DeviceFilePtr> FolderParser::FolderFlat(const FileFilter& filter) {
    const auto tree = parseFolder();
    return FolderFlatWalk("/", *tree, filter);
}

Json FolderParser::FolderFlatAsJson(const FileFilter& filter) {
    const auto tree = parseFolder();
    return _parseFolderFlat("/", *tree, filter);
}

Json FolderParser::FolderTreeAsJson(const FileFilter& filter) {
    const auto tree = parseFolder();
    return FolderTreeAsJsonWalk(*tree, filter);
}

Json FolderParser::_parseFolderFlat(const std::string& currentPath, const FolderTree& filesstruct,
                                    const FileFilter& filter) {
    Json out = Json::array();
    for (const auto& [name, subtree] : filesstruct.folders) {
        for (auto& record : _parseFolderFlat(currentPath + name + "/", *subtree, filter)) out.push_back(std::move(record));
    }
    for (const auto& file : filesstruct.files) {
        if (filter(*file)) out.push_back(file->asDict(currentPath));
    }
    return out;
}

// Sets each file's path before the filter runs, so the filter sees the path of this listing. The
// records are shared with the cached tree, so the new path shows there too.
std::vector<DeviceFilePtr> FolderParser::FolderFlatWalk(const std::string& currentPath, const FolderTree& filesstruct,
                                                     const FileFilter& filter) {
    std::vector<DeviceFilePtr> out;
    for (const auto& [name, subtree] : filesstruct.folders) {
        auto below = FolderFlatWalk(currentPath + name + "/", *subtree, filter);
        out.insert(out.end(), below.begin(), below.end());
    }
    for (const auto& file : filesstruct.files) {
        file->setPath(currentPath);
        if (filter(*file)) out.push_back(file);
    }
    return out;
}

Json FolderParser::FolderTreeAsJsonWalk(const FolderTree& filesstruct, const FileFilter& filter) {
    Json record = Json::object();
    for (const auto& [name, subtree] : filesstruct.folders) record[name] = FolderTreeAsJsonWalk(*subtree, filter);
    Json files = Json::array();
    for (const auto& file : filesstruct.files) {
        if (filter(*file)) files.push_back(file->asDict());
    }
    // Every folder gets this key, with an empty array if no file passes. It cannot clash with a
    // subfolder, because parseBelow drops entries named ".".
    record["."] = std::move(files);
    return record;
}

// The filter lives until the program ends, so the reference used as default argument stays valid.
const FileFilter& FolderParser::defaultFolderFlatFilter() {
    static const FileFilter filter;
    return filter;
}

const FileFilter& FolderParser::defaultFlatJsonFilter() {
    static const FileFilter filter;
    return filter;
}

const FileFilter& FolderParser::defaultTreeJsonFilter() {
    static const FileFilter filter;
    return filter;
}

parseResultType FolderParser::lastParseResult(const std::string& deviceSerial) { return cachedTree(deviceSerial); }

// A missing folder on the way gives false, unlike in getFileFolder, which throws. The tree is
// fetched before the path is judged, so an instrument without a tree throws even for a path
// without "/".
bool FolderParser::isFileAvailable(const std::string& deviceSerial, std::string_view path) {
    const auto steps = stepsOf(path);
    const auto tree = requireTree(deviceSerial);
    if (steps.empty()) return false;
    const FolderTree* level = tree.get();
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        level = level->folder(steps[i]);
        if (level == nullptr) return false;
    }
    return std::any_of(level->files.begin(), level->files.end(),
                       [&](const DeviceFilePtr& file) { return file->name == steps.back(); });
}

// Walks all steps but the last and returns the address of the last folder reached: "/SUB/A.WAV"
// gives that of SUB, "/A.WAV" no value. The file name itself is not looked up, so a result does
// not prove that the file exists.
std::optional<long long> FolderParser::getFileFolder(const std::string& deviceSerial, std::string_view path) {
    auto steps = stepsOf(path);
    const auto tree = requireTree(deviceSerial);
    if (steps.empty()) throw FolderLookupError("path '" + std::string(path) + "' names no file");
    const FolderTree* level = tree.get();
    std::optional<long long> result;
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        if (steps[i] == ".") throw FolderLookupError("Folder structure corrupted");
        level = level->folder(steps[i]);
        if (level == nullptr) {
            throw FolderLookupError("Folder '" + steps[i] + "' of path '" + std::string(path) +
                                    "' not found on device " + deviceSerial);
        }
        result = level->address;
    }
    return result;
}

void FolderParser::installFolderLocator() {
    connectionHelper::setDefaultFolderLocator(
        [](DeviceFileInterface& source, long long startFolder, const std::string& serial, const std::string& path) {
            // Parsed for its effect on the cache: the lookup in the next line then works on the
            // folders as they are now, not on an earlier listing.
            FolderParser(startFolder, source).parseFolder();
            return getFileFolder(serial, path);
        });
}

}  // namespace quorral
