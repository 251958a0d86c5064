#include "updates/zipExtract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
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

class Archive {
public:
    explicit Archive(const fs::path& path) : in_(path, std::ios::binary) {
        if (!in_) throw ZipError("Cannot open " + path.string());
        in_.seekg(0, std::ios::end);
        size_ = static_cast<std::uint64_t>(in_.tellg());
    }
    std::uint64_t size() const { return size_; }
    std::vector<unsigned char> read(std::uint64_t offset, std::uint64_t length) {
        if (offset > size_ || length > size_ - offset) throw ZipError("The archive is damaged (cut short)");
        std::vector<unsigned char> data(length);
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length));
        if (!in_) throw ZipError("The archive cannot be read");
        return data;
    }

private:
    std::ifstream in_;
    std::uint64_t size_ = 0;
};

struct Entry {
    std::string name;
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

std::string inflateRaw(const std::vector<unsigned char>& packed, std::uint32_t expected) {
    std::string out(expected, '\0');
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw ZipError("The unpacker cannot be started");
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = expected;
    int rc = inflate(&z, Z_FINISH);
    const bool complete = rc == Z_STREAM_END && z.total_out == expected;
    inflateEnd(&z);
    if (!complete) throw ZipError("A member of the archive is damaged");
    return out;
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

void writeMember(const fs::path& target, const std::string& bytes) {
    const auto status = fs::symlink_status(target);
    if (fs::is_symlink(status)) fs::remove(target);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw ZipError("Cannot write " + target.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw ZipError("Cannot write " + target.string() + ": " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw ZipError("Cannot write " + target.string());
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

void extractZip(const fs::path& archivePath, const fs::path& folder, ZipBounds bounds) {
    Archive archive(archivePath);
    fs::create_directories(folder);
    const auto entries = centralDirectory(archive, bounds);
    std::uint64_t total = 0;
    for (const auto& e : entries) {
        if (isLink(e)) throw ZipError("The archive holds a link: " + e.name);
        total += e.uncompressed;
        if (total > bounds.maxTotalBytes) throw ZipError("The archive unpacks to more than the bound");
    }
    for (const auto& e : entries) {
        const fs::path relative = clampedMemberPath(e.name);
        if (relative.empty()) continue;
        const bool isFolder = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
        if (isFolder) {
            makeParents(folder, relative / "x");
            continue;
        }
        const auto local = archive.read(e.localOffset, 30);
        if (le32(local.data()) != 0x04034b50) throw ZipError("A member's header is damaged");
        const std::uint64_t dataOffset = std::uint64_t(e.localOffset) + 30 + le16(&local[26]) + le16(&local[28]);
        const auto packed = archive.read(dataOffset, e.compressed);
        std::string bytes;
        if (e.method == 0) {
            if (e.compressed != e.uncompressed) throw ZipError("A member of the archive is damaged");
            bytes.assign(packed.begin(), packed.end());
        } else if (e.method == 8) {
            bytes = inflateRaw(packed, e.uncompressed);
        } else {
            throw ZipError("Unsupported compression method " + std::to_string(e.method) + " of " + e.name);
        }
        const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
        if (crc != e.crc) throw ZipError("A member of the archive is damaged (checksum): " + e.name);
        makeParents(folder, relative);
        writeMember(folder / relative, bytes);
    }
}

}  // namespace quorral
