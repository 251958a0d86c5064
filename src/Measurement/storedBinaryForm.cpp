/*
 * Writes a history entry as a compact byte string and reads it back. encodeCompact() puts the
 * fields out through ByteWriter in one fixed order and decodeCompact() takes them through
 * ByteReader in the same order; nothing in the bytes names a field, so a change to one side must
 * be made on the other. The flags byte tells the decoder which optional parts follow. The reply
 * texts pass through a per-thread Deflater or Inflater, and layoutOf() lets decoded rows share a
 * layout object.
 */
#include "Measurement/storedBinaryForm.h"

#include "Measurement/storedMeasurement.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include <zlib.h>

namespace quorral {

namespace {

// Being noreturn, it lets functions such as count() and kindOfCode() end in a failure without
// returning a value.
[[noreturn]] void bad(const std::string& what) { notAStoredReading(what); }

// These bits are part of the stored form, so their values must stay. The fft value needs two of
// them because it has three states: absent sets neither, false gives 16, true gives 16 + 32 = 48.
enum Flag : std::uint8_t {
    activeFlag = 1,
    disconnectedFlag = 2,
    spectrumtypeFlag = 4,
    separationFlag = 8,
    fftFlag = 16,
    fftValueFlag = 32,
    doubleLevelsFlag = 64,
};

class ByteWriter {
public:
    void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
    // Writes seven bits per byte, lowest first, with the high bit set while more follow: 300
    // becomes 0xAC 0x02, and a value under 128 takes one byte.
    void count(std::uint64_t n) {
        while (n >= 0x80) {
            byte(static_cast<std::uint8_t>(n | 0x80));
            n >>= 7;
        }
        byte(static_cast<std::uint8_t>(n));
    }
    void signedCount(long long n) {
        // Folds the sign into the lowest bit so that small negative numbers stay short: 3 becomes
        // 6 and -3 becomes 5. For a negative n, n >> 63 is all ones and flips the shifted bits.
        count((static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63));
    }
    void text(std::string_view t) {
        count(t.size());
        out_.append(t);
    }
    void number(double d) { little(std::bit_cast<std::uint64_t>(d), 8); }
    void centi(std::int16_t c) { little(static_cast<std::uint16_t>(c), 2); }
    std::string take() { return std::move(out_); }

private:
    void little(std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::string out_;
};

// Every read checks what is left first: a damaged text fails, never reads
// past its end or allocates more than it holds.
class ByteReader {
public:
    explicit ByteReader(std::string_view in) : in_(in) {}
    std::uint8_t byte() {
        need(1);
        return static_cast<std::uint8_t>(in_[at_++]);
    }
    std::uint64_t count() {
        std::uint64_t n = 0;
        // Takes at most ten bytes (shifts 0 to 63), so a long run of bytes with the high bit set
        // ends in a failure instead of a shift past 64 bits.
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return n;
        }
        bad("length");
    }
    long long signedCount() {
        const std::uint64_t z = count();
        // Undoes the fold: for z = 5, z >> 1 is 2 and the right side is all ones, which turns 2
        // into -3. For an even z the right side is zero.
        return static_cast<long long>((z >> 1) ^ (~(z & 1) + 1));
    }
    // A count of items of `size` bytes each that the rest can hold.
    std::size_t items(std::size_t size) {
        const std::uint64_t n = count();
        // Divides what is left instead of multiplying n by size, since that product could overflow
        // for a damaged count.
        if (n > (in_.size() - at_) / size) bad("length");
        return static_cast<std::size_t>(n);
    }
    std::string text() { return std::string(view()); }
    // The view points into the input, so it is valid only as long as the text given to the reader.
    std::string_view view() {
        const std::size_t n = items(1);
        const std::string_view t = in_.substr(at_, n);
        at_ += n;
        return t;
    }
    double number() { return std::bit_cast<double>(little(8)); }
    std::int16_t centi() { return static_cast<std::int16_t>(static_cast<std::uint16_t>(little(2))); }
    bool done() const { return at_ == in_.size(); }

private:
    void need(std::size_t n) const {
        if (in_.size() - at_ < n) bad("cut short");
    }
    std::uint64_t little(int bytes) {
        need(static_cast<std::size_t>(bytes));
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in_[at_++])) << (8 * i);
        return v;
    }
    std::string_view in_;
    std::size_t at_ = 0;
};

// The three reply texts of a row go deflated, one after the other: they
// repeat their letters and markers item after item. Each thread keeps its
// streams, since setting one up costs more than deflating a short text.
class Deflater {
public:
    // The negative window size selects raw deflate, without header or checksum, and Inflater has
    // to use the same -15. Level 1 favours speed over size.
    Deflater() { ready_ = deflateInit2(&z_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater() {
        if (ready_) deflateEnd(&z_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    std::string operator()(std::string_view text) {
        // The reset lets one stream serve text after text. A failed setup is reported here, at
        // use, not by the constructor.
        if (!ready_ || deflateReset(&z_) != Z_OK) throw std::runtime_error("cannot deflate the replies");
        // deflateBound() gives room for the worst case, so a single Z_FINISH call can end the
        // stream; the result is then cut to its real length.
        std::string out(deflateBound(&z_, static_cast<uLong>(text.size())), '\0');
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z_.avail_in = static_cast<uInt>(text.size());
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(out.size());
        if (deflate(&z_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("cannot deflate the replies");
        out.resize(z_.total_out);
        return out;
    }

private:
    z_stream z_{};
    bool ready_ = false;
};

// The counterpart of Deflater, likewise one stream reset for each text.
class Inflater {
public:
    Inflater() { ready_ = inflateInit2(&z_, -15) == Z_OK; }
    ~Inflater() {
        if (ready_) inflateEnd(&z_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    // Exactly `size` bytes from packed, or a failure.
    std::string operator()(std::string_view packed, std::size_t size) {
        if (!ready_ || inflateReset(&z_) != Z_OK) bad("replies");
        std::string out(size, '\0');
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
        z_.avail_in = static_cast<uInt>(packed.size());
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z_, Z_FINISH);
        // The stream must have ended, filled exactly the expected size and used up the packed
        // bytes, so a wrong length fails just as broken data does.
        if (rc != Z_STREAM_END || z_.avail_out != 0 || z_.avail_in != 0) bad("replies");
        return out;
    }

private:
    z_stream z_{};
    bool ready_ = false;
};

// The codes are stored in the rows: existing numbers must stay, and a new kind needs its number
// here and in kindOfCode().
std::uint8_t kindCode(MeasurementType type) {
    switch (type) {
        case MeasurementType::SOUND: return 0;
        case MeasurementType::VIBRATION: return 1;
        case MeasurementType::METEO: return 2;
    }
    throw std::invalid_argument("unknown measurement type");
}

MeasurementType kindOfCode(std::uint8_t code) {
    switch (code) {
        case 0: return MeasurementType::SOUND;
        case 1: return MeasurementType::VIBRATION;
        case 2: return MeasurementType::METEO;
        default: bad("kind");
    }
}

}  // namespace

std::string encodeCompact(const CompactEntry& e) {
    const EntryLayout& layout = *e.layout();
    const DeviceInfo& d = *layout.deviceInfo;
    const auto& centi = e.centiDecibels();
    std::uint8_t flags = 0;
    if (e.active()) flags |= activeFlag;
    if (e.disconnected()) flags |= disconnectedFlag;
    if (layout.spectrumtype) flags |= spectrumtypeFlag;
    if (e.fftSeparation()) flags |= separationFlag;
    if (e.fft()) flags |= fftFlag;
    if (e.fft().value_or(false)) flags |= fftValueFlag;
    // Without 16-bit levels the doubles are written, and this flag makes the decoder take 8 bytes
    // a level instead of 2.
    if (!centi) flags |= doubleLevelsFlag;

    ByteWriter w;
    w.byte(static_cast<std::uint8_t>(compactMark));
    for (const auto* text : {&d.serial, &d.type, &d.subtype, &d.firmware, &d.deviceName, &d.memorySize, &d.name})
        w.text(*text);
    w.byte(kindCode(layout.type));
    w.byte(flags);
    if (layout.spectrumtype) w.text(*layout.spectrumtype);
    w.count(layout.rt.size());
    for (const long long period : layout.rt) w.signedCount(period);
    w.number(e.time());
    thread_local Deflater deflater;
    // The texts are joined so that one stream can reuse what they have in common. The three sizes
    // written before the packed bytes are the only record of where each text starts.
    std::string texts = layout.strgeneral;
    texts += e.strvalue();
    texts += e.straveraged();
    w.count(layout.strgeneral.size());
    w.count(e.strvalue().size());
    w.count(e.straveraged().size());
    w.text(deflater(texts));
    if (e.fftSeparation()) w.number(*e.fftSeparation());
    if (centi) {
        w.count(centi->size());
        for (const auto c : *centi) w.centi(c);
    } else {
        const auto levels = e.levels();
        w.count(levels.size());
        for (const double level : levels) w.number(level);
    }
    return w.take();
}

namespace {

// The layout of a row: one of known when it holds the same, else a new one
// (then kept in known for the rows after it).
CompactEntry::Layout layoutOf(const std::string_view (&identity)[7], MeasurementType type,
                              std::string_view strgeneral, const std::vector<long long>& rt,
                              const std::optional<std::string_view>& spectrumtype, LayoutCache* known) {
    // The identity comes in the order encodeCompact() writes it; both fields arrays in this
    // function must keep that order.
    const auto same = [&](const EntryLayout& l) {
        const DeviceInfo& d = *l.deviceInfo;
        const std::string* fields[] = {&d.serial, &d.type, &d.subtype, &d.firmware, &d.deviceName, &d.memorySize, &d.name};
        for (int i = 0; i < 7; ++i) {
            if (*fields[i] != identity[i]) return false;
        }
        return l.type == type && l.strgeneral == strgeneral && l.rt == rt &&
               l.spectrumtype.has_value() == spectrumtype.has_value() &&
               (!spectrumtype || *l.spectrumtype == *spectrumtype);
    };
    // The cache is searched by serial alone and holds one layout for each, so same() has to
    // compare the rest. A row with other settings replaces the cached layout, while entries
    // already made keep theirs through the shared pointer.
    if (known) {
        const auto found = known->find(identity[0]);
        if (found != known->end() && same(*found->second)) return found->second;
    }
    auto d = std::make_shared<DeviceInfo>();
    std::string* fields[] = {&d->serial, &d->type, &d->subtype, &d->firmware, &d->deviceName, &d->memorySize, &d->name};
    for (int i = 0; i < 7; ++i) *fields[i] = identity[i];
    auto layout = std::make_shared<const EntryLayout>(
        std::move(d), type, std::string(strgeneral), rt,
        spectrumtype ? std::optional<std::string>(*spectrumtype) : std::nullopt);
    if (known) (*known)[std::string(identity[0])] = layout;
    return layout;
}

}  // namespace

std::shared_ptr<CompactEntry> decodeCompact(std::string_view text, LayoutCache* known) {
    ByteReader r(text.substr(1));
    std::string_view identity[7];
    for (auto& field : identity) field = r.view();
    const MeasurementType type = kindOfCode(r.byte());
    const std::uint8_t flags = r.byte();
    std::optional<std::string_view> spectrumtype;
    if (flags & spectrumtypeFlag) spectrumtype = r.view();
    std::vector<long long> rt(r.items(1));
    for (auto& period : rt) period = r.signedCount();
    const double time = r.number();
    // A braced list is evaluated from left to right, so the counts are read in the order they were
    // written.
    const std::uint64_t sizes[] = {r.count(), r.count(), r.count()};
    const std::string_view packed = r.view();
    // Deflate gives at most about 1032 bytes for one: more is damage, not
    // something to allocate.
    std::uint64_t total = 0;
    for (const auto size : sizes) {
        // Each size is checked alone before it is added, so that a huge one cannot wrap the sum to
        // a small total. For 100 packed bytes the limit is 103264.
        if (size > packed.size() * 1032 + 64) bad("replies");
        total += size;
    }
    if (total > packed.size() * 1032 + 64) bad("replies");
    thread_local Inflater inflater;
    const std::string texts = inflater(packed, static_cast<std::size_t>(total));
    const std::string_view all(texts);

    CompactEntry::Parts parts;
    parts.layout = layoutOf(identity, type, all.substr(0, sizes[0]), rt, spectrumtype, known);
    parts.time = time;
    parts.active = flags & activeFlag;
    parts.disconnected = flags & disconnectedFlag;
    // With sizes 5, 3 and 2, the settings reply is bytes 0 to 4, strvalue 5 to 7 and straveraged
    // the rest from 8 on.
    parts.strvalue = std::string(all.substr(sizes[0], sizes[1]));
    parts.straveraged = std::string(all.substr(sizes[0] + sizes[1]));
    if (flags & separationFlag) parts.fftSeparation = r.number();
    if (flags & fftFlag) parts.fft = (flags & fftValueFlag) != 0;
    if (flags & doubleLevelsFlag) {
        parts.levels.resize(r.items(8));
        for (auto& level : parts.levels) level = r.number();
    } else {
        parts.centiDecibels.emplace(r.items(2));
        for (auto& centi : *parts.centiDecibels) centi = r.centi();
    }
    if (!r.done()) bad("bytes after the end");
    return std::make_shared<CompactEntry>(std::move(parts));
}

}  // namespace quorral
