#include "zipper.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorral {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::uint16_t kVersionDeflate = 20;  // 2.0: deflated members, folders
constexpr std::uint16_t kVersionZip64 = 45;    // 4.5: ZIP64 extensions
constexpr std::uint16_t kMadeByUnix = (3 << 8) | kVersionZip64;
constexpr std::uint32_t kRegularFileMode = 0100644;  // rw-r--r--, in the upper half of the external attributes
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;

constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kMaxNameSize = 0xFFFF;

// zlib counts input and output of one call in 32-bit units; larger members
// go through in pieces of this size.
constexpr std::size_t kDeflatePiece = std::size_t{1} << 30;

void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put64(std::string& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void patch32(std::string& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void patch64(std::string& out, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// An upper bound of the raw DEFLATE size of `size` input bytes, above
// zlib's own bound at level 6 (about 0.03 % plus a few bytes).
std::uint64_t deflateSizeBound(std::uint64_t size) {
    return size + (size >> 10) + 64;
}

struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = (1 << 5) | 1;  // 1980-01-01
};

// Local time in the format's MS-DOS fields (two-second steps), held within
// the years the fields can carry (1980 to 2107).
DosTime dosTime(std::time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return {};
    const int year = local.tm_year + 1900;
    if (year < 1980) return {};
    if (year > 2107) return {static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29),
                             static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31)};
    const int seconds = std::min(local.tm_sec, 59);  // a leap second counts as :59
    return {static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (seconds / 2)),
            static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday)};
}

// The member name as a relative path that stays inside the folder the
// archive is unpacked into: forward slashes only, no drive, no leading
// slash, no empty, "." or ".." parts.
std::string memberName(std::string_view filename) {
    std::string path(filename);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string_view rest = path;
    if (rest.size() >= 2 && rest[1] == ':' &&
        ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
        rest.remove_prefix(2);
    }
    std::string name;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == "." || part == "..") continue;
        if (!name.empty()) name += '/';
        name += part;
    }
    if (name.size() > kMaxNameSize) throw std::length_error("ZIP member name longer than 65535 bytes");
    return name.empty() ? std::string(1, '_') : name;
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Writes the archive onto the end of the zipper's buffer, which the zipper
// may empty between calls: offsets count from the archive's first byte, and
// the writer reads back nothing it wrote before the current call.
class ZipWriter {
public:
    ZipWriter(std::string& out, ZipLimits limits) : out_(out), limits_(limits) {}
    ~ZipWriter() {
        if (streamReady_) deflateEnd(&stream_);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Appends one complete member. On failure the buffer is as before.
    void addMember(std::string name, std::string_view data, std::time_t modified) {
        if (open_) throw std::logic_error("a member is still being written");
        const std::size_t start = out_.size();
        try {
            Entry entry = newEntry(std::move(name), data.size(), modified, 0);
            entry.crc = static_cast<std::uint32_t>(
                crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
            // The header goes first with the sizes left open; they are filled
            // in once the data is compressed, before anything is handed out.
            const HeaderPlaces places = putLocalHeader(entry);
            entry.compressedSize = deflateOnto(data);
            if (!entry.zip64Sizes && entry.compressedSize >= limits_.size) {
                throw std::runtime_error("deflated member larger than its size bound");
            }
            if (entry.zip64Sizes) {
                patch32(out_, places.sizes, 0xFFFFFFFF);
                patch32(out_, places.sizes + 4, 0xFFFFFFFF);
                patch64(out_, places.zip64Sizes, entry.size);
                patch64(out_, places.zip64Sizes + 8, entry.compressedSize);
            } else {
                patch32(out_, places.sizes, static_cast<std::uint32_t>(entry.compressedSize));
                patch32(out_, places.sizes + 4, static_cast<std::uint32_t>(entry.size));
            }
            entries_.push_back(std::move(entry));
        } catch (...) {
            out_.resize(start);
            throw;
        }
        position_ += out_.size() - start;
    }

    // Starts a member whose data comes in pieces (memberData), its CRC-32
    // and sizes following the data in a data descriptor. `expectedSize`
    // decides whether the sizes take the ZIP64 form.
    void beginMember(std::string name, std::uint64_t expectedSize, std::time_t modified) {
        if (open_) throw std::logic_error("a member is still being written");
        const std::size_t start = out_.size();
        try {
            current_ = newEntry(std::move(name), expectedSize, modified, kFlagDataDescriptor);
            current_.crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
            putLocalHeader(current_);
            deflater();
        } catch (...) {
            out_.resize(start);
            throw;
        }
        current_.size = 0;
        open_ = true;
        position_ += out_.size() - start;
    }

    // The next piece of the open member's data.
    void memberData(std::string_view data) {
        if (!open_) throw std::logic_error("no member is being written");
        if (data.empty()) return;
        const std::size_t start = out_.size();
        current_.crc = static_cast<std::uint32_t>(
            crc32_z(current_.crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
        current_.size += data.size();
        current_.compressedSize += deflatePiece(data, Z_NO_FLUSH);
        position_ += out_.size() - start;
    }

    // Ends the open member: the rest of its deflated data and its data
    // descriptor.
    void endMember() {
        if (!open_) throw std::logic_error("no member is being written");
        const std::size_t start = out_.size();
        current_.compressedSize += deflatePiece({}, Z_FINISH);
        open_ = false;
        if (!current_.zip64Sizes && (current_.size >= limits_.size || current_.compressedSize >= limits_.size)) {
            position_ += out_.size() - start;
            throw std::runtime_error("member larger than its size bound");
        }
        put32(out_, kDataDescriptorSignature);
        put32(out_, current_.crc);
        if (current_.zip64Sizes) {
            put64(out_, current_.compressedSize);
            put64(out_, current_.size);
        } else {
            put32(out_, static_cast<std::uint32_t>(current_.compressedSize));
            put32(out_, static_cast<std::uint32_t>(current_.size));
        }
        entries_.push_back(std::move(current_));
        current_ = Entry{};
        position_ += out_.size() - start;
    }

    bool memberOpen() const { return open_; }

    // Appends the central directory and the end records. On failure the
    // buffer is as before.
    void finish() {
        if (open_) throw std::logic_error("a member is still being written");
        const std::size_t start = out_.size();
        try {
            const std::uint64_t directoryOffset = position_;
            for (const Entry& entry : entries_) putCentralHeader(entry);
            const std::uint64_t directorySize = out_.size() - start;
            const std::uint64_t count = entries_.size();
            if (count >= limits_.count || directorySize >= limits_.size || directoryOffset >= limits_.size) {
                const std::uint64_t zip64EndOffset = directoryOffset + directorySize;
                put32(out_, kZip64EndSignature);
                put64(out_, 44);  // size of the rest of this record
                put16(out_, kMadeByUnix);
                put16(out_, kVersionZip64);
                put32(out_, 0);  // this disk
                put32(out_, 0);  // disk of the central directory
                put64(out_, count);
                put64(out_, count);
                put64(out_, directorySize);
                put64(out_, directoryOffset);
                put32(out_, kZip64LocatorSignature);
                put32(out_, 0);  // disk of the ZIP64 end record
                put64(out_, zip64EndOffset);
                put32(out_, 1);  // number of disks
            }
            const auto count16 = static_cast<std::uint16_t>(count >= limits_.count ? 0xFFFF : count);
            put32(out_, kEndSignature);
            put16(out_, 0);  // this disk
            put16(out_, 0);  // disk of the central directory
            put16(out_, count16);
            put16(out_, count16);
            put32(out_, clamp32(directorySize));
            put32(out_, clamp32(directoryOffset));
            put16(out_, 0);  // comment length
        } catch (...) {
            out_.resize(start);
            throw;
        }
        position_ += out_.size() - start;
    }

    // Archive offset of the end of what has been written.
    std::uint64_t position() const { return position_; }

private:
    struct Entry {
        std::string name;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        std::uint64_t compressedSize = 0;
        std::uint32_t crc = 0;
        std::uint16_t time = 0;
        std::uint16_t date = 0;
        std::uint16_t flags = 0;
        bool zip64Sizes = false;  // the local header carries the sizes in a ZIP64 field
    };

    // Where the sizes of a local header are, to fill them in later.
    struct HeaderPlaces {
        std::size_t sizes = 0;
        std::size_t zip64Sizes = 0;
    };

    Entry newEntry(std::string name, std::uint64_t size, std::time_t modified, std::uint16_t flags) const {
        Entry entry;
        entry.name = std::move(name);
        entry.offset = position_;
        entry.size = size;
        entry.zip64Sizes = entry.size >= limits_.size || deflateSizeBound(entry.size) >= limits_.size;
        entry.flags = static_cast<std::uint16_t>((isAscii(entry.name) ? 0 : kFlagUtf8Name) | flags);
        const DosTime stamp = dosTime(modified);
        entry.time = stamp.time;
        entry.date = stamp.date;
        return entry;
    }

    // The local header of `entry`, its sizes zero (and its CRC-32 too for a
    // member with a data descriptor).
    HeaderPlaces putLocalHeader(const Entry& entry) {
        HeaderPlaces places;
        put32(out_, kLocalHeaderSignature);
        put16(out_, entry.zip64Sizes ? kVersionZip64 : kVersionDeflate);
        put16(out_, entry.flags);
        put16(out_, kMethodDeflate);
        put16(out_, entry.time);
        put16(out_, entry.date);
        put32(out_, (entry.flags & kFlagDataDescriptor) ? 0 : entry.crc);
        places.sizes = out_.size();
        put32(out_, 0);  // compressed size
        put32(out_, 0);  // size
        put16(out_, static_cast<std::uint16_t>(entry.name.size()));
        put16(out_, entry.zip64Sizes ? 20 : 0);
        out_ += entry.name;
        if (entry.zip64Sizes) {
            put16(out_, kZip64ExtraId);
            put16(out_, 16);
            places.zip64Sizes = out_.size();
            put64(out_, 0);  // size
            put64(out_, 0);  // compressed size
        }
        return places;
    }

    // A value in a 32-bit field, or the mark that the ZIP64 field holds it.
    std::uint32_t clamp32(std::uint64_t value) const {
        return value >= limits_.size ? 0xFFFFFFFF : static_cast<std::uint32_t>(value);
    }

    void putCentralHeader(const Entry& entry) {
        const bool zip64Offset = entry.offset >= limits_.size;
        std::string extra;
        if (entry.zip64Sizes) {
            put64(extra, entry.size);
            put64(extra, entry.compressedSize);
        }
        if (zip64Offset) put64(extra, entry.offset);
        put32(out_, kCentralHeaderSignature);
        put16(out_, kMadeByUnix);
        put16(out_, entry.zip64Sizes || zip64Offset ? kVersionZip64 : kVersionDeflate);
        put16(out_, entry.flags);
        put16(out_, kMethodDeflate);
        put16(out_, entry.time);
        put16(out_, entry.date);
        put32(out_, entry.crc);
        put32(out_, entry.zip64Sizes ? 0xFFFFFFFF : static_cast<std::uint32_t>(entry.compressedSize));
        put32(out_, entry.zip64Sizes ? 0xFFFFFFFF : static_cast<std::uint32_t>(entry.size));
        put16(out_, static_cast<std::uint16_t>(entry.name.size()));
        put16(out_, static_cast<std::uint16_t>(extra.empty() ? 0 : extra.size() + 4));
        put16(out_, 0);  // comment length
        put16(out_, 0);  // disk of the local header
        put16(out_, 0);  // internal attributes
        put32(out_, kRegularFileMode << 16);
        put32(out_, zip64Offset ? 0xFFFFFFFF : static_cast<std::uint32_t>(entry.offset));
        out_ += entry.name;
        if (!extra.empty()) {
            put16(out_, kZip64ExtraId);
            put16(out_, static_cast<std::uint16_t>(extra.size()));
            out_ += extra;
        }
    }

    z_stream& deflater() {
        if (!streamReady_) {
            stream_ = z_stream{};
            const int rc = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            if (rc == Z_MEM_ERROR) throw std::bad_alloc();
            if (rc != Z_OK) throw std::runtime_error("zlib deflateInit2 failed");
            streamReady_ = true;
        } else if (deflateReset(&stream_) != Z_OK) {
            throw std::runtime_error("zlib deflateReset failed");
        }
        return stream_;
    }

    // Deflates `data` as one raw DEFLATE stream onto the end of the buffer;
    // returns the number of bytes appended.
    std::uint64_t deflateOnto(std::string_view data) {
        z_stream& stream = deflater();
        const std::size_t begin = out_.size();
        const std::uint64_t bound = deflateSizeBound(data.size());
        out_.resize(begin + static_cast<std::size_t>(std::min<std::uint64_t>(bound, out_.max_size() - begin)));
        std::size_t produced = 0;
        std::size_t consumed = 0;
        for (;;) {
            if (begin + produced == out_.size()) out_.resize(out_.size() + 65536);
            const std::size_t inPiece = std::min(data.size() - consumed, kDeflatePiece);
            const std::size_t outPiece = std::min(out_.size() - begin - produced, kDeflatePiece);
            const bool last = consumed + inPiece == data.size();
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
            stream.avail_in = static_cast<uInt>(inPiece);
            stream.next_out = reinterpret_cast<Bytef*>(out_.data() + begin + produced);
            stream.avail_out = static_cast<uInt>(outPiece);
            const int rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            consumed += inPiece - stream.avail_in;
            produced += outPiece - stream.avail_out;
            if (rc == Z_STREAM_END) break;
            if (rc != Z_OK) throw std::runtime_error("zlib deflate failed");
        }
        out_.resize(begin + produced);
        return produced;
    }

    // Deflates the next piece of the open member's data (or, with
    // Z_FINISH, ends its DEFLATE stream) onto the end of the buffer;
    // returns the number of bytes appended.
    std::uint64_t deflatePiece(std::string_view data, int flush) {
        z_stream& stream = stream_;
        std::uint64_t produced = 0;
        std::size_t consumed = 0;
        for (;;) {
            const std::size_t inPiece = std::min(data.size() - consumed, kDeflatePiece);
            const std::size_t room = std::max<std::size_t>(
                65536, static_cast<std::size_t>(std::min<uLong>(deflateBound(&stream, static_cast<uLong>(inPiece)),
                                                                kDeflatePiece)));
            const std::size_t begin = out_.size();
            out_.resize(begin + room);
            const bool lastIn = consumed + inPiece == data.size();
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
            stream.avail_in = static_cast<uInt>(inPiece);
            stream.next_out = reinterpret_cast<Bytef*>(out_.data() + begin);
            stream.avail_out = static_cast<uInt>(room);
            const int rc = deflate(&stream, lastIn ? flush : Z_NO_FLUSH);
            consumed += inPiece - stream.avail_in;
            const std::size_t made = room - stream.avail_out;
            out_.resize(begin + made);
            produced += made;
            if (rc == Z_STREAM_END) break;
            if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("zlib deflate failed");
            // All of the piece taken and nothing more to write out for now.
            if (flush == Z_NO_FLUSH && consumed == data.size() && stream.avail_out != 0) break;
        }
        return produced;
    }

    std::string& out_;
    const ZipLimits limits_;
    std::uint64_t position_ = 0;
    std::vector<Entry> entries_;
    // The member being written in pieces.
    Entry current_;
    bool open_ = false;
    z_stream stream_{};
    bool streamReady_ = false;
};

BufferedZipper::BufferedZipper() : BufferedZipper(ZipLimits{}) {}

BufferedZipper::BufferedZipper(ZipLimits limits) : zip(std::make_unique<ZipWriter>(buffer, limits)) {}

BufferedZipper::~BufferedZipper() {
    if (closed) return;
    try {
        zip->finish();
    } catch (...) {
        // Nobody receives these bytes; a failure to write them changes nothing.
    }
}

namespace {

// Hands out the buffer's bytes and leaves it empty. A buffer that was sized
// for the worst case of DEFLATE is trimmed first, so that a chunk waiting to
// be sent holds no more memory than its bytes.
std::string takeBytes(std::string& buffer) {
    std::string chunk = std::move(buffer);
    buffer = std::string();
    if (chunk.capacity() - chunk.size() > chunk.size() / 4) chunk.shrink_to_fit();
    return chunk;
}

}  // namespace

void BufferedZipper::add_file(std::string_view filename, std::string_view data) {
    add_file(filename, data, std::time(nullptr));
}

void BufferedZipper::add_file(std::string_view filename, std::string_view data, std::time_t modified) {
    std::lock_guard lock(mutex_);
    if (closed) throw std::runtime_error("Cannot add file after zipper is closed.");
    zip->addMember(memberName(filename), data, modified);
}

void BufferedZipper::begin_file(std::string_view filename, std::uint64_t size) {
    begin_file(filename, size, std::time(nullptr));
}

void BufferedZipper::begin_file(std::string_view filename, std::uint64_t size, std::time_t modified) {
    std::lock_guard lock(mutex_);
    if (closed) throw std::runtime_error("Cannot add file after zipper is closed.");
    zip->beginMember(memberName(filename), size, modified);
}

void BufferedZipper::add_file_data(std::string_view data) {
    std::lock_guard lock(mutex_);
    if (closed) throw std::runtime_error("Cannot add file after zipper is closed.");
    zip->memberData(data);
}

void BufferedZipper::end_file() {
    std::lock_guard lock(mutex_);
    if (closed) throw std::runtime_error("Cannot add file after zipper is closed.");
    zip->endMember();
}

std::string BufferedZipper::get_chunk_and_clear() {
    std::lock_guard lock(mutex_);
    if (closed) throw std::logic_error("Cannot read from zipper after it is closed.");
    _last_pos = zip->position();
    return takeBytes(buffer);
}

std::string BufferedZipper::get_final_chunk_and_close() {
    std::lock_guard lock(mutex_);
    if (closed) return {};
    zip->finish();
    closed = true;
    _last_pos = zip->position();
    zip.reset();
    return takeBytes(buffer);
}

}  // namespace quorral
