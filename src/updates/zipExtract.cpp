#include "updates/zipExtract.h"

#include "common/fileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <vector>

namespace quorral {

namespace fs = std::filesystem;

namespace {

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

// Pieces of the archive are read through one buffer of this size, and
// members are unpacked through another: memory stays small whatever a
// member claims or holds.
constexpr std::size_t pieceBytes = 64 * 1024;

class Archive {
public:
    explicit Archive(const fs::path& path) : in_(path, std::ios::binary) {
        if (!in_) throw ZipError("Cannot open " + path.string());
        in_.seekg(0, std::ios::end);
        size_ = static_cast<std::uint64_t>(in_.tellg());
    }
    std::uint64_t size() const { return size_; }
    // For the directory and the headers, which are small.
    std::vector<unsigned char> read(std::uint64_t offset, std::uint64_t length) {
        check(offset, length);
        std::vector<unsigned char> data(length);
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length));
        if (!in_) throw ZipError("The archive cannot be read");
        return data;
    }
    // Hands `length` bytes from `offset` on to `take`, a piece at a time;
    // `take` returns false to stop early.
    template <class Take>
    void readPieces(std::uint64_t offset, std::uint64_t length, Take take) {
        check(offset, length);
        in_.seekg(static_cast<std::streamoff>(offset));
        std::vector<unsigned char> piece(pieceBytes);
        while (length > 0) {
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece.size()));
            in_.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(count));
            if (!in_) throw ZipError("The archive cannot be read");
            length -= count;
            if (!take(piece.data(), count)) return;
        }
    }

private:
    void check(std::uint64_t offset, std::uint64_t length) const {
        if (offset > size_ || length > size_ - offset) throw ZipError("The archive is damaged (cut short)");
    }

    std::ifstream in_;
    std::uint64_t size_ = 0;
};

struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t uncompressed = 0;
    std::uint32_t localOffset = 0;
    std::uint32_t externalAttributes = 0;
    std::uint8_t madeBySystem = 0;
};

std::vector<Entry> centralDirectory(Archive& archive, const ZipBounds& bounds) {
    const std::uint64_t tail = std::min<std::uint64_t>(archive.size(), 22 + 65535);
    if (tail < 22) throw ZipError("Not a ZIP archive");
    const auto data = archive.read(archive.size() - tail, tail);
    std::size_t eocd = std::string::npos;
    for (std::size_t i = data.size() - 22 + 1; i-- > 0;) {
        if (le32(&data[i]) == 0x06054b50) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string::npos) throw ZipError("Not a ZIP archive");
    const std::uint16_t count = le16(&data[eocd + 10]);
    const std::uint32_t cdSize = le32(&data[eocd + 12]);
    const std::uint32_t cdOffset = le32(&data[eocd + 16]);
    if (count == 0xFFFF || cdOffset == 0xFFFFFFFF) throw ZipError("ZIP64 archives are not supported");
    if (count > bounds.maxMembers) throw ZipError("The archive has too many members");
    const auto cd = archive.read(cdOffset, cdSize);
    std::vector<Entry> entries;
    std::size_t pos = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (pos + 46 > cd.size() || le32(&cd[pos]) != 0x02014b50) throw ZipError("The archive's directory is damaged");
        Entry e;
        e.madeBySystem = cd[pos + 5];
        e.flags = le16(&cd[pos + 8]);
        e.method = le16(&cd[pos + 10]);
        e.crc = le32(&cd[pos + 16]);
        e.compressed = le32(&cd[pos + 20]);
        e.uncompressed = le32(&cd[pos + 24]);
        const std::uint16_t nameLength = le16(&cd[pos + 28]);
        const std::uint16_t extraLength = le16(&cd[pos + 30]);
        const std::uint16_t commentLength = le16(&cd[pos + 32]);
        e.externalAttributes = le32(&cd[pos + 38]);
        e.localOffset = le32(&cd[pos + 42]);
        if (pos + 46 + nameLength > cd.size()) throw ZipError("The archive's directory is damaged");
        e.name.assign(reinterpret_cast<const char*>(&cd[pos + 46]), nameLength);
        if (e.compressed == 0xFFFFFFFF || e.uncompressed == 0xFFFFFFFF || e.localOffset == 0xFFFFFFFF) {
            throw ZipError("ZIP64 archives are not supported");
        }
        entries.push_back(std::move(e));
        pos += 46 + std::size_t(nameLength) + extraLength + commentLength;
    }
    return entries;
}

bool isLink(const Entry& e) {
    // Unix (3) and macOS (19) keep the file mode in the high half.
    if (e.madeBySystem != 3 && e.madeBySystem != 19) return false;
    return S_ISLNK(e.externalAttributes >> 16);
}

// The general-purpose flags: an encrypted member (traditional or strong
// encryption, or a directory that masks the local headers) cannot be
// unpacked; a member with a data descriptor gives its checksum and sizes
// after its data.
constexpr std::uint16_t encryptedFlags = 0x0001 | 0x0040 | 0x2000;
constexpr std::uint16_t dataDescriptorFlag = 0x0008;
constexpr std::uint32_t dataDescriptorSignature = 0x08074b50;

[[noreturn]] void disagrees(const Entry& e, const char* what) {
    throw ZipError("A member's header disagrees with the archive's directory (" + std::string(what) + "): " + e.name);
}

// The descriptor after a member's data, in any of the forms writers use
// (with or without its signature; 32-bit sizes, or 64-bit ones after a
// ZIP64 local header), must say what the directory says.
void checkDataDescriptor(Archive& archive, std::uint64_t offset, const Entry& e) {
    const std::uint64_t available = archive.size() > offset ? archive.size() - offset : 0;
    if (available < 12) throw ZipError("The archive is damaged (cut short): " + e.name);
    const auto d = archive.read(offset, std::min<std::uint64_t>(available, 24));
    const auto le64 = [&](std::size_t at) { return std::uint64_t(le32(&d[at])) | std::uint64_t(le32(&d[at + 4])) << 32; };
    const auto matches = [&](std::size_t at, bool wide) {
        if (d.size() < at + (wide ? 20 : 12) || le32(&d[at]) != e.crc) return false;
        if (wide) return le64(at + 4) == e.compressed && le64(at + 12) == e.uncompressed;
        return le32(&d[at + 4]) == e.compressed && le32(&d[at + 8]) == e.uncompressed;
    };
    const bool signed_ = le32(d.data()) == dataDescriptorSignature;
    if (!(signed_ && (matches(4, false) || matches(4, true))) && !matches(0, false) && !matches(0, true)) {
        disagrees(e, "data descriptor");
    }
}

// Reads the member's local header, checks it against the directory and
// returns where the member's data begins. The local header must name the
// member as the directory does, with the same method, checksum and sizes;
// with a data descriptor its checksum and sizes may be zero, and the
// descriptor then stands for them.
std::uint64_t checkedDataOffset(Archive& archive, const Entry& e) {
    if ((e.flags & encryptedFlags) != 0) throw ZipError("A member of the archive is encrypted: " + e.name);
    const auto local = archive.read(e.localOffset, 30);
    if (le32(local.data()) != 0x04034b50) throw ZipError("A member's header is damaged");
    const std::uint16_t flags = le16(&local[6]);
    if ((flags & encryptedFlags) != 0) throw ZipError("A member of the archive is encrypted: " + e.name);
    if (le16(&local[8]) != e.method) disagrees(e, "method");
    const std::uint16_t nameLength = le16(&local[26]);
    const std::uint64_t nameOffset = std::uint64_t(e.localOffset) + 30;
    if (nameLength != e.name.size() ||
        !std::equal(e.name.begin(), e.name.end(), archive.read(nameOffset, nameLength).begin(),
                    [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; })) {
        disagrees(e, "name");
    }
    const std::uint16_t extraLength = le16(&local[28]);
    const std::uint64_t dataOffset = nameOffset + nameLength + extraLength;
    const std::uint32_t crc = le32(&local[14]);
    std::uint64_t compressed = le32(&local[18]);
    std::uint64_t uncompressed = le32(&local[22]);
    if (compressed == 0xFFFFFFFF || uncompressed == 0xFFFFFFFF) {
        // The sizes stand in the header's ZIP64 field (small members too,
        // from writers that chose ZIP64 before they knew the size).
        const auto extra = archive.read(nameOffset + nameLength, extraLength);
        for (std::size_t at = 0; at + 4 <= extra.size();) {
            const std::uint16_t id = le16(&extra[at]);
            const std::size_t length = le16(&extra[at + 2]);
            if (at + 4 + length > extra.size()) break;
            if (id == 0x0001) {
                std::size_t field = at + 4;
                const auto take = [&](std::uint64_t& value) {
                    if (value != 0xFFFFFFFF || field + 8 > at + 4 + length) return;
                    value = std::uint64_t(le32(&extra[field])) | std::uint64_t(le32(&extra[field + 4])) << 32;
                    field += 8;
                };
                take(uncompressed);
                take(compressed);
                break;
            }
            at += 4 + length;
        }
    }
    if ((flags & dataDescriptorFlag) != 0) {
        // Written before the data was known: zero, or already the values.
        if ((crc != 0 && crc != e.crc) || (compressed != 0 && compressed != e.compressed) ||
            (uncompressed != 0 && uncompressed != e.uncompressed)) {
            disagrees(e, "sizes");
        }
        checkDataDescriptor(archive, dataOffset + e.compressed, e);
    } else if (crc != e.crc || compressed != e.compressed || uncompressed != e.uncompressed) {
        disagrees(e, "sizes");
    }
    return dataOffset;
}

// The unpacked bytes of one member on their way into a file beside its
// target: never more than the member claims, checked against its checksum,
// and put in the target's place only when whole. A member left unfinished
// leaves no file behind. The file beside has a short name of its own, so
// that any member name the system allows can be unpacked.
class MemberFile {
public:
    MemberFile(const fs::path& target, const Entry& entry)
        : target_(target), partial_(target.parent_path() / ".unzipping.part"), entry_(entry) {
        if (fs::is_directory(fs::symlink_status(target_))) {
            throw ZipError("A member's name is that of a folder: " + entry_.name);
        }
        fs::remove(partial_);
        fd_ = FileDescriptor(::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd_) throw ZipError("Cannot write " + target.string() + ": " + std::strerror(errno));
    }
    ~MemberFile() {
        if (!done_) {
            fd_.close();
            std::error_code ignored;
            fs::remove(partial_, ignored);
        }
    }
    MemberFile(const MemberFile&) = delete;
    MemberFile& operator=(const MemberFile&) = delete;

    void write(const unsigned char* data, std::size_t length) {
        if (length > entry_.uncompressed - written_) {
            throw ZipError("A member of the archive is larger than it claims: " + entry_.name);
        }
        crc_ = crc32(crc_, data, static_cast<uInt>(length));
        written_ += length;
        while (length > 0) {
            const ssize_t n = ::write(fd_.get(), data, length);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw ZipError("Cannot write " + target_.string() + ": " + std::strerror(errno));
            data += n;
            length -= static_cast<std::size_t>(n);
        }
    }

    // Checks what arrived and puts the file in the target's place; a link
    // there is replaced, never followed.
    void finish() {
        if (written_ != entry_.uncompressed) {
            throw ZipError("A member of the archive is smaller than it claims: " + entry_.name);
        }
        if (crc_ != entry_.crc) throw ZipError("A member of the archive is damaged (checksum): " + entry_.name);
        if (fd_.close() != 0) throw ZipError("Cannot write " + target_.string() + ": " + std::strerror(errno));
        fs::rename(partial_, target_);
        done_ = true;
    }

private:
    const fs::path target_;
    const fs::path partial_;
    const Entry& entry_;
    FileDescriptor fd_;
    std::uint64_t written_ = 0;
    uLong crc_ = crc32(0L, Z_NULL, 0);
    bool done_ = false;
};

void copyStored(Archive& archive, std::uint64_t dataOffset, const Entry& e, MemberFile& out) {
    if (e.compressed != e.uncompressed) throw ZipError("A member of the archive is damaged");
    archive.readPieces(dataOffset, e.compressed, [&](const unsigned char* data, std::size_t length) {
        out.write(data, length);
        return true;
    });
}

void inflateMember(Archive& archive, std::uint64_t dataOffset, const Entry& e, MemberFile& out) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw ZipError("The unpacker cannot be started");
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    std::vector<unsigned char> unpacked(pieceBytes);
    bool ended = false;
    archive.readPieces(dataOffset, e.compressed, [&](const unsigned char* data, std::size_t length) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(length);
        while (!ended && (z.avail_in > 0 || z.avail_out == 0)) {
            z.next_out = unpacked.data();
            z.avail_out = static_cast<uInt>(unpacked.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                throw ZipError("A member of the archive is damaged: " + e.name);
            }
            out.write(unpacked.data(), unpacked.size() - z.avail_out);
            ended = rc == Z_STREAM_END;
            if (rc == Z_BUF_ERROR && z.avail_out != 0) break;  // needs the next piece
        }
        return !ended;
    });
    if (!ended) throw ZipError("A member of the archive is damaged (cut short): " + e.name);
}

// Creates the folders of `relative` inside `folder`, refusing any that is a link.
void makeParents(const fs::path& folder, const fs::path& relative) {
    fs::path current = folder;
    for (const auto& part : relative.parent_path()) {
        current /= part;
        const auto status = fs::symlink_status(current);
        if (fs::is_symlink(status)) throw ZipError("A member would be written through the link " + current.string());
        if (!fs::exists(status)) fs::create_directory(current);
        else if (!fs::is_directory(status)) throw ZipError("A member's folder is a file: " + current.string());
    }
}

}  // namespace

fs::path clampedMemberPath(const std::string& name) {
    std::string unified = name;
    for (auto& c : unified) {
        if (c == '\\') c = '/';
    }
    fs::path out;
    std::size_t pos = 0;
    while (pos <= unified.size()) {
        const std::size_t slash = unified.find('/', pos);
        const std::string part = unified.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (part == "..") {
            if (!out.empty()) out = out.parent_path();
        } else if (!part.empty() && part != "." && part.find(':') == std::string::npos) {
            out /= part;
        }
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return out;
}

namespace {

// A name the system cannot take is the archive's fault, not the disk's.
void checkNameFits(const fs::path& folder, const fs::path& relative, const Entry& e) {
    for (const auto& part : relative) {
        if (part.native().size() > NAME_MAX) throw ZipError("A member's name is too long: " + e.name.substr(0, 64) + "...");
    }
    if ((folder / relative).native().size() >= PATH_MAX) {
        throw ZipError("A member's path is too long: " + e.name.substr(0, 64) + "...");
    }
}

void unpack(const fs::path& archivePath, const fs::path& folder, const ZipBounds& bounds) {
    Archive archive(archivePath);
    fs::create_directories(folder);
    const auto entries = centralDirectory(archive, bounds);
    // What the members claim bounds what they may write: a member is cut
    // off the moment it gives more.
    std::uint64_t total = 0;
    for (const auto& e : entries) {
        if (isLink(e)) throw ZipError("The archive holds a link: " + e.name);
        // A NUL would cut the name short where the system reads it.
        if (e.name.find('\0') != std::string::npos) throw ZipError("A member's name is damaged");
        if (e.uncompressed > bounds.maxMemberBytes) {
            throw ZipError("A member unpacks to more than the bound: " + e.name + " (" +
                           std::to_string(e.uncompressed) + " bytes)");
        }
        total += e.uncompressed;
        if (total > bounds.maxTotalBytes) throw ZipError("The archive unpacks to more than the bound");
    }
    // Every member's local header is checked before anything is written.
    std::vector<std::uint64_t> dataOffsets;
    dataOffsets.reserve(entries.size());
    for (const auto& e : entries) dataOffsets.push_back(checkedDataOffset(archive, e));
    std::error_code spaceError;
    const auto space = fs::space(folder, spaceError);
    if (!spaceError && total > space.available) {
        throw ZipError("The archive unpacks to " + std::to_string(total) + " bytes; the disk has " +
                       std::to_string(space.available) + " bytes free");
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const std::uint64_t dataOffset = dataOffsets[i];
        const fs::path relative = clampedMemberPath(e.name);
        if (relative.empty()) continue;
        checkNameFits(folder, relative, e);
        const bool isFolder = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
        if (isFolder) {
            makeParents(folder, relative / "x");
            continue;
        }
        if (e.method != 0 && e.method != 8) {
            throw ZipError("Unsupported compression method " + std::to_string(e.method) + " of " + e.name);
        }
        makeParents(folder, relative);
        MemberFile out(folder / relative, e);
        if (e.method == 0) {
            copyStored(archive, dataOffset, e, out);
        } else {
            inflateMember(archive, dataOffset, e, out);
        }
        out.finish();
    }
}

}  // namespace

void extractZip(const fs::path& archivePath, const fs::path& folder, ZipBounds bounds) {
    try {
        unpack(archivePath, folder, bounds);
    } catch (const ZipError&) {
        throw;
    } catch (const std::exception& e) {
        // What the system refuses while unpacking (a name it cannot take, a
        // folder in a file's place, a full disk) fails this archive.
        throw ZipError(std::string("The archive cannot be unpacked: ") + e.what());
    }
}

}  // namespace quorral
