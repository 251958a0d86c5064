/*
 * Keeps disks, folders and files in memory and serves them by address, with folders rendered as
 * FAT directory bytes. All disks share one address map and one cluster counter; a folder refers to
 * its children through an ordered list of slots. Every new child goes through insert(), which
 * checks it before anything changes. Removing a file drops its node but leaves its slot, with the
 * old entry marked as deleted, so the offsets of its neighbours hold. A disk must exist before
 * something is put on it, which add() and makeFolders() see to themselves.
 */
#include "SimFileSystem.h"

#include <algorithm>
#include <stdexcept>

namespace quorral::sim {

namespace {

// The size field of a directory entry is 32 bits wide, so a larger file could not be listed
// correctly.
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFULL;

// Empty steps are dropped: "/DATA//2024/" gives "DATA" and "2024", and "/" gives none, which
// callers take as the root.
std::vector<std::string> pathSteps(std::string_view path) {
    std::vector<std::string> steps;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) steps.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return steps;
}

// Stores the low byte first, as FAT does. `at` must be at most 30.
void putLe16(std::array<char, 32>& out, std::size_t at, unsigned value) {
    out[at] = static_cast<char>(value & 0xFF);
    out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

}  // namespace

SimFileSystem::SimFileSystem(std::uint32_t clusterSize) : clusterSize_(clusterSize) {
    // A multiple of 32 makes whole directory entries fill a cluster exactly. The lower bound also
    // keeps zero out of the divisions by the cluster size.
    if (clusterSize < 512 || clusterSize % 32 != 0) throw std::invalid_argument("bad cluster size");
}

// The strict check, for names that must survive in commands and paths: the separators ",", ";",
// "#" and "/" are not allowed. The split is at the first dot, so a second one lands in the
// extension and is refused: "A.B.C" has the extension "B.C".
bool SimFileSystem::validName(std::string_view name, bool folder) {
    const auto dot = name.find('.');
    const auto base = name.substr(0, dot);
    const auto ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (dot != std::string_view::npos && (ext.empty() || folder)) return false;
    // 0xE5 as first byte marks a deleted entry, so a live name must not start with it.
    if (static_cast<unsigned char>(base[0]) == 0xE5) return false;
    auto plain = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u > 0x20 && u != 0x7F && c != '.' && c != '/' && c != '\\' && c != ',' && c != ';' && c != '#';
        });
    };
    return plain(base) && plain(ext);
}

// The loose check, for names taken as is: it looks at lengths and the first byte only. The folder
// "../.." passes as a base of 5 bytes, and the file "X;Y.KVL" as 3 and 3. insert() uses it in
// place of validName() when `asIs` is set.
bool SimFileSystem::fitsEntry(std::string_view name, bool folder) {
    if (name.empty() || name[0] == '\0' || static_cast<unsigned char>(name[0]) == 0xE5) return false;
    const auto dot = folder ? std::string_view::npos : name.rfind('.');
    const auto base = name.substr(0, dot);
    const auto ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    return !base.empty() && base.size() <= 8 && ext.size() <= 3;
}

std::array<char, 32> SimFileSystem::directoryEntry(const Entry& entry) {
    std::array<char, 32> out{};
    // The name takes 8 bytes and the extension 3, both padded with spaces and without the dot:
    // "L0001.KVL" is stored as "L0001", three spaces, "KVL".
    std::fill(out.begin(), out.begin() + 11, ' ');
    // A folder's name is all base; a file's extension follows its last ".".
    const auto dot = entry.folder ? std::string::npos : entry.name.rfind('.');
    const std::string base = entry.name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : entry.name.substr(dot + 1);
    // The minimum here and below keeps a name that is too long from running into the fields behind
    // it, as this method does not check names itself.
    std::copy(base.begin(), base.begin() + std::min<std::size_t>(base.size(), 8), out.begin());
    std::copy(ext.begin(), ext.begin() + std::min<std::size_t>(ext.size(), 3), out.begin() + 8);
    out[11] = entry.folder ? 0x10 : 0x20;
    const DateTime& c = entry.created;
    // Hours, minutes and two-second steps share 16 bits, so odd seconds are rounded down. 13:45:30
    // gives 13 * 2048 + 45 * 32 + 15 = 28079.
    const unsigned time = (static_cast<unsigned>(c.hour) << 11) | (static_cast<unsigned>(c.minute) << 5) |
                          (static_cast<unsigned>(c.second) / 2);
    // The year has 7 bits counted from 1980, hence the limit of 2107. 2024-03-15 gives 44 * 512 +
    // 3 * 32 + 15 = 22639.
    const unsigned date = (static_cast<unsigned>(std::clamp(c.year, 1980, 2107) - 1980) << 9) |
                          (static_cast<unsigned>(c.month) << 5) | static_cast<unsigned>(c.day);
    putLe16(out, 14, time);
    putLe16(out, 16, date);
    putLe16(out, 18, date);
    // The address is split in two: the high 16 bits go here, the low 16 bits to offset 26. 0x12345
    // is stored as 0x0001 and 0x2345.
    putLe16(out, 20, entry.address >> 16);
    putLe16(out, 22, time);
    putLe16(out, 24, date);
    putLe16(out, 26, entry.address & 0xFFFF);
    const auto size = static_cast<std::uint32_t>(entry.folder ? 0 : entry.size);
    putLe16(out, 28, size & 0xFFFF);
    putLe16(out, 30, size >> 16);
    return out;
}

std::uint32_t SimFileSystem::allocate(std::uint64_t size) {
    const std::uint32_t address = nextCluster_;
    // Rounds up to whole clusters and takes at least one, so empty files and folders get an
    // address of their own too. With clusters of 8192 bytes, 8192 bytes need one and 8193 need
    // two.
    const std::uint64_t clusters = std::max<std::uint64_t>(1, (size + clusterSize_ - 1) / clusterSize_);
    // The sum is formed in 64 bits and capped before the cast, so it cannot wrap round to low
    // addresses.
    nextCluster_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(nextCluster_ + clusters, 0xFFFFFFF0ULL));
    return address;
}

const SimFileSystem::Node& SimFileSystem::node(std::uint32_t address) const {
    const auto it = nodes_.find(address);
    if (it == nodes_.end()) throw std::out_of_range("no entry at address " + std::to_string(address));
    return it->second;
}

SimFileSystem::Node& SimFileSystem::node(std::uint32_t address) {
    // Reuses the const lookup and its exception. Casting the const away is sound because this
    // overload is called on a non-const object.
    return const_cast<Node&>(std::as_const(*this).node(address));
}

std::uint32_t SimFileSystem::addDisk(int disk, DateTime created) {
    // An existing disk is returned as it is; `created` then has no effect.
    if (const auto it = roots_.find(disk); it != roots_.end()) return it->second;
    if (disk < 0) throw std::invalid_argument("disk numbers start at 0");
    Node root;
    root.entry = Entry{"/", true, allocate(0), 0, created};
    root.disk = disk;
    // Read before the node is moved into the map on the next line. The root's parent stays 0,
    // which cannot be a real address, as numbering starts at 2.
    const auto address = root.entry.address;
    nodes_.emplace(address, std::move(root));
    roots_.emplace(disk, address);
    return address;
}

bool SimFileSystem::hasDisk(int disk) const { return roots_.count(disk) != 0; }

std::uint32_t SimFileSystem::rootOf(int disk) const {
    const auto it = roots_.find(disk);
    if (it == roots_.end()) throw std::out_of_range("no disk " + std::to_string(disk));
    return it->second;
}

std::optional<int> SimFileSystem::diskOf(std::uint32_t address) const {
    const auto it = nodes_.find(address);
    if (it == nodes_.end()) return std::nullopt;
    return it->second.disk;
}

bool SimFileSystem::isFolder(std::uint32_t address) const {
    const auto it = nodes_.find(address);
    return it != nodes_.end() && it->second.entry.folder;
}

std::optional<SimFileSystem::Entry> SimFileSystem::entry(std::uint32_t address) const {
    const auto it = nodes_.find(address);
    if (it == nodes_.end()) return std::nullopt;
    return it->second.entry;
}

// An unknown disk, a missing step and a step that names a file all give nothing, where rootOf()
// alone would throw.
std::optional<std::uint32_t> SimFileSystem::folderAt(int disk, std::string_view path) const {
    if (!hasDisk(disk)) return std::nullopt;
    std::uint32_t folder = rootOf(disk);
    for (const auto& step : pathSteps(path)) {
        const auto found = find(folder, step);
        if (!found || !found->folder) return std::nullopt;
        folder = found->address;
    }
    return folder;
}

std::string SimFileSystem::pathOf(std::uint32_t folder) const {
    std::string path;
    // Climbs from the folder to the root, putting each name in front: "/2024", then "/DATA/2024".
    // The root adds no step, so its own path is empty here and becomes "/" below.
    for (const Node* at = &node(folder); at->parent != 0; at = &node(at->parent)) path = "/" + at->entry.name + path;
    return path.empty() ? "/" : path;
}

// Folders already there keep their date. When a later step throws, the ones made before it stay.
std::uint32_t SimFileSystem::makeFolders(int disk, std::string_view path, DateTime created) {
    std::uint32_t folder = addDisk(disk, created);
    for (const auto& step : pathSteps(path)) {
        if (const auto found = find(folder, step)) {
            if (!found->folder) throw std::invalid_argument("\"" + step + "\" is a file, not a folder");
            folder = found->address;
        } else {
            folder = addFolder(folder, step, created);
        }
    }
    return folder;
}

std::uint32_t SimFileSystem::add(const SimFileItem& plan, DateTime defaultDate, std::uint64_t defaultSeed) {
    const DateTime created = plan.created.value_or(defaultDate);
    // `names` wins over `path` when both are given.
    if (!plan.names.empty()) return addAsIs(plan, created, plan.content.value_or(SimContent::pattern(defaultSeed)));
    if (plan.folder) return makeFolders(plan.disk, plan.path, created);
    const auto slash = plan.path.rfind('/');
    // "/DATA/L0001.KVL" splits into "/DATA" and "L0001.KVL". A path without a slash puts the file
    // in the root.
    const std::string folderPath = slash == std::string::npos ? "/" : plan.path.substr(0, slash);
    const std::string name = slash == std::string::npos ? plan.path : plan.path.substr(slash + 1);
    const std::uint32_t folder = makeFolders(plan.disk, folderPath, created);
    SimContent content = plan.content.value_or(SimContent::pattern(defaultSeed));
    std::uint64_t size = plan.size;
    // Literal content without a stated size is as long as its bytes; a stated size is kept, even
    // if it differs.
    if (content.kind() == SimContent::Kind::Literal && size == 0) size = content.literalBytes().size();
    return addFile(folder, name, size, created, std::move(content));
}

std::uint32_t SimFileSystem::addAsIs(const SimFileItem& plan, DateTime created, SimContent content) {
    std::uint32_t folder = addDisk(plan.disk, created);
    // `names` must not be empty, or the subtraction would wrap for a file; add() calls this only
    // with names present. For a file the last name is left out, as it is no folder.
    const std::size_t folders = plan.folder ? plan.names.size() : plan.names.size() - 1;
    for (std::size_t i = 0; i < folders; ++i) {
        const std::string& name = plan.names[i];
        if (const auto found = find(folder, name)) {
            if (!found->folder) throw std::invalid_argument("\"" + name + "\" is a file, not a folder");
            folder = found->address;
        } else {
            folder = insert(folder, Entry{name, true, 0, 0, created}, std::nullopt, true);
        }
    }
    if (plan.folder) return folder;
    std::uint64_t size = plan.size;
    if (content.kind() == SimContent::Kind::Literal && size == 0) size = content.literalBytes().size();
    // insert() does not check sizes, so this path needs the same limit as addFile().
    if (size > kMaxFileSize) throw std::invalid_argument("a file holds at most 4 GiB - 1 bytes");
    return insert(folder, Entry{plan.names.back(), false, 0, size, created}, std::move(content), true);
}

// All checks come before the address is taken and the slot added, so a refused entry leaves the
// tree unchanged. The address in `entry` is ignored and replaced. The child takes its disk from
// the parent.
std::uint32_t SimFileSystem::insert(std::uint32_t parent, Entry entry, std::optional<SimContent> content, bool asIs) {
    Node& folder = node(parent);
    if (!folder.entry.folder) throw std::invalid_argument("address " + std::to_string(parent) + " is no folder");
    if (!(asIs ? fitsEntry(entry.name, entry.folder) : validName(entry.name, entry.folder))) {
        throw std::invalid_argument("\"" + entry.name + "\" is no 8.3 name");
    }
    if (find(parent, entry.name)) throw std::invalid_argument("\"" + entry.name + "\" exists already");
    if (entry.created.year < 1980 || !isValidDateTime(entry.created)) {
        throw std::invalid_argument("a directory entry holds dates from 1980 on");
    }
    entry.address = allocate(entry.size);
    Node child;
    child.entry = std::move(entry);
    child.disk = folder.disk;
    child.parent = parent;
    child.content = std::move(content);
    // Read before the child is moved into the map. The slot and the map key must carry this same
    // address, since lookups go from one to the other.
    const auto address = child.entry.address;
    folder.slots.push_back({address, std::nullopt});
    nodes_.emplace(address, std::move(child));
    return address;
}

std::uint32_t SimFileSystem::addFolder(std::uint32_t parent, std::string_view name, DateTime created) {
    return insert(parent, Entry{std::string(name), true, 0, 0, created}, std::nullopt);
}

std::uint32_t SimFileSystem::addFile(std::uint32_t folder, std::string_view name, std::uint64_t size, DateTime created,
                                     SimContent content) {
    if (size > kMaxFileSize) throw std::invalid_argument("a file holds at most 4 GiB - 1 bytes");
    return insert(folder, Entry{std::string(name), false, 0, size, created}, std::move(content));
}

std::vector<SimFileSystem::Entry> SimFileSystem::list(std::uint32_t folder) const {
    std::vector<Entry> out;
    for (const auto& slot : node(folder).slots) {
        if (!slot.deleted) out.push_back(node(slot.address).entry);
    }
    return out;
}

// Compares names exactly, including case, and returns a copy that does not follow later changes
// such as setSize().
std::optional<SimFileSystem::Entry> SimFileSystem::find(std::uint32_t folder, std::string_view name) const {
    for (const auto& slot : node(folder).slots) {
        if (slot.deleted) continue;
        const Entry& candidate = node(slot.address).entry;
        if (candidate.name == name) return candidate;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> SimFileSystem::entryOffset(std::uint32_t folder, std::uint32_t address) const {
    const Node& at = node(folder);
    const std::uint64_t first = at.parent != 0 ? 2 : 0;  // "." and ".." come first in a subfolder
    for (std::size_t i = 0; i < at.slots.size(); ++i) {
        // Deleted slots are not matched but still counted by `i`, just as they still fill 32 bytes
        // in the directory data. The slot at index 2 lies at (2 + 2) * 32 = 128 in a subfolder and
        // at 64 in a root.
        if (!at.slots[i].deleted && at.slots[i].address == address) return (first + i) * 32;
    }
    return std::nullopt;
}

bool SimFileSystem::remove(std::uint32_t folder, std::string_view name) {
    for (auto& slot : node(folder).slots) {
        if (slot.deleted) continue;
        const Node& child = node(slot.address);
        if (child.entry.name != name || child.entry.folder) continue;
        // Rendered before the node is erased, since `child` refers into that node.
        auto image = directoryEntry(child.entry);
        image[0] = static_cast<char>(0xE5);
        slot.deleted = image;
        nodes_.erase(slot.address);
        return true;
    }
    return false;
}

// Only the size changes: the address stays and no further clusters are taken, so a growing file
// keeps its place.
void SimFileSystem::setSize(std::uint32_t file, std::uint64_t size) {
    Node& at = node(file);
    if (at.entry.folder) throw std::invalid_argument("a folder has no size");
    if (size > kMaxFileSize) throw std::invalid_argument("a file holds at most 4 GiB - 1 bytes");
    at.entry.size = size;
}

Bytes SimFileSystem::folderImage(std::uint32_t folder) const {
    const Node& at = node(folder);
    Bytes image;
    auto append = [&](const std::array<char, 32>& entry) { image.append(entry.data(), entry.size()); };
    if (at.parent != 0) {
        append(directoryEntry(Entry{".", true, folder, 0, at.entry.created}));
        // A parent that is the root is written as address 0 in "..", as FAT does, not as the
        // root's real address.
        const std::uint32_t up = node(at.parent).parent == 0 ? 0 : at.parent;
        append(directoryEntry(Entry{"..", true, up, 0, at.entry.created}));
    }
    // A deleted slot must come from its stored bytes, because its node is gone and node() would
    // throw.
    for (const auto& slot : at.slots) append(slot.deleted ? *slot.deleted : directoryEntry(node(slot.address).entry));
    // Counts one zero entry extra before rounding up, so the end mark is there even when the
    // entries fill a cluster. 256 entries take 8192 bytes; with the extra 32 the image grows to
    // 16384.
    const std::size_t used = image.size() + 32;
    image.resize((used + clusterSize_ - 1) / clusterSize_ * clusterSize_, '\0');
    return image;
}

std::optional<Bytes> SimFileSystem::read(std::uint32_t address, std::uint64_t offset, std::uint64_t length) const {
    const auto it = nodes_.find(address);
    if (it == nodes_.end()) return std::nullopt;
    const Node& at = it->second;
    if (at.entry.folder) {
        const Bytes image = folderImage(address);
        // substr() throws when the offset lies past the end. An empty result here means "no more
        // data", while nothing at all means "no such address".
        if (offset >= image.size()) return Bytes{};
        return image.substr(offset, length);
    }
    // Files have content because addFile() and addAsIs() both pass it to insert(). The entry's
    // size goes along, so a read follows setSize().
    return at.content->read(at.entry.size, offset, length);
}

std::uint64_t SimFileSystem::usedBytes() const {
    std::uint64_t used = 0;
    // A folder counts as one cluster however many entries it has; a file counts its exact size,
    // not rounded up to clusters.
    for (const auto& [address, at] : nodes_) used += at.entry.folder ? clusterSize_ : at.entry.size;
    return used;
}

}  // namespace quorral::sim
