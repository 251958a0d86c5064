/*
 * Splits a parsed reading into a shared layout and a small remainder of its own, and builds the
 * reading again on demand. of() reuses the previous layout or makes one, then hands the pieces to
 * the constructor, which joins both replies into one string and packs the spectrum if that loses
 * nothing. reading() reverses these steps and parses with the layout's settings. An entry holds
 * either a whole reading or a layout, so reading() and unparsed() test whole_ before they touch
 * layout_.
 */
#include "Measurement/compactEntry.h"

#include "Measurement/measurement.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace quorral {

// One level that fails the test rejects the whole spectrum, so a result never mixes exact and
// rounded values. 45.5 becomes 4550 and is kept; 45.123 rounds to 4512, reads back as 45.12 and
// gives nullopt. An empty spectrum gives an empty vector, not nullopt.
std::optional<std::vector<std::int16_t>> asCentiDecibels(const std::vector<double>& levels) {
    std::vector<std::int16_t> out;
    out.reserve(levels.size());
    for (const double level : levels) {
        const double centi = std::round(level * 100.0);
        // Written as a negated "inside the range" so that NaN, for which both comparisons are
        // false, is rejected too. The test must precede the cast, which is undefined for values
        // outside -32768 to 32767.
        if (!(centi >= std::numeric_limits<std::int16_t>::min() && centi <= std::numeric_limits<std::int16_t>::max()))
            return std::nullopt;
        const auto whole = static_cast<std::int16_t>(centi);
        // The sign test catches -0.0: it compares equal to the 0.0 read back, but would lose its
        // sign.
        if (whole / 100.0 != level || std::signbit(level) != std::signbit(whole / 100.0)) return std::nullopt;
        out.push_back(whole);
    }
    return out;
}

// ---- layout -------------------------------------------------------------------

EntryLayout::EntryLayout(std::shared_ptr<DeviceInfo> deviceInfo, MeasurementType type, std::string strgeneral,
                         std::vector<long long> rt, std::optional<std::string> spectrumtype,
                         std::shared_ptr<MeasurementGeneral> general)
    : deviceInfo(std::move(deviceInfo)),
      type(type),
      strgeneral(std::move(strgeneral)),
      rt(std::move(rt)),
      spectrumtype(std::move(spectrumtype)),
      general_(std::move(general)) {
    if (!this->deviceInfo) throw std::invalid_argument("a history layout needs an identity");
}

// Compares the deviceInfo pointers, not their contents, so an equal identity in another object
// does not fit; sameAs() covers that case.
bool EntryLayout::fits(const Measurement& reading) const {
    return reading.context.deviceInfo == deviceInfo && reading.context.type == type &&
           reading.strgeneral == strgeneral && reading.rt == rt && reading.spectrumtype == spectrumtype;
}

bool EntryLayout::sameAs(const EntryLayout& other) const {
    const DeviceInfo& a = *deviceInfo;
    const DeviceInfo& b = *other.deviceInfo;
    return a.serial == b.serial && a.type == b.type && a.subtype == b.subtype && a.firmware == b.firmware &&
           a.deviceName == b.deviceName && a.memorySize == b.memorySize && a.name == b.name && type == other.type &&
           strgeneral == other.strgeneral && rt == other.rt && spectrumtype == other.spectrumtype;
}

std::shared_ptr<MeasurementGeneral> EntryLayout::general() const {
    // Entries on several threads may share this layout, so call_once lets one of them parse while
    // the others wait. If settingsOf throws, the flag stays unset and the next call tries again.
    std::call_once(parsed_, [this] {
        if (!general_) {
            general_ = Measurement::settingsOf(strgeneral, MeasurementContext{.deviceInfo = deviceInfo, .type = type}, rt);
        }
    });
    return general_;
}

// ---- entry ----------------------------------------------------------------------

std::shared_ptr<CompactEntry> CompactEntry::of(const Reading& reading, const Layout& previous) {
    if (!reading) throw std::invalid_argument("no reading to keep");
    const Measurement& m = *reading;
    if (!m.general_values) return std::make_shared<CompactEntry>(reading);
    Parts parts;
    if (previous && previous->fits(m)) {
        parts.layout = previous;
    } else {
        parts.layout = std::make_shared<const EntryLayout>(m.context.deviceInfo, m.context.type, m.strgeneral, m.rt,
                                                           m.spectrumtype, m.general_values);
    }
    parts.time = m.context.time;
    parts.active = m.context.Active;
    parts.disconnected = m.disconnected;
    parts.strvalue = m.strvalue;
    parts.straveraged = m.straveraged;
    // Only levels is filled here; centiDecibels stays empty, which makes the constructor try the
    // conversion.
    parts.levels = m.spectrumvalues.levels;
    parts.fftSeparation = m.spectrumvalues.fftSeparation;
    parts.fft = m.spectrumvalues.fft;
    return std::make_shared<CompactEntry>(std::move(parts));
}

CompactEntry::CompactEntry(Parts parts)
    : layout_(std::move(parts.layout)),
      time_(parts.time),
      active_(parts.active),
      disconnected_(parts.disconnected),
      fft_(parts.fft),
      fftSeparation_(parts.fftSeparation),
      centiDb_(parts.centiDecibels ? std::move(parts.centiDecibels) : asCentiDecibels(parts.levels)) {
    if (!layout_) throw std::invalid_argument("a compact history entry needs a layout");
    // valuesLength_ is the only mark of where strvalue ends in replies_, so a length that 32 bits
    // cannot hold would cut the replies at the wrong place. straveraged needs no such limit, being
    // whatever follows.
    if (parts.strvalue.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("result reply too long");
    valuesLength_ = static_cast<std::uint32_t>(parts.strvalue.size());
    replies_.reserve(parts.strvalue.size() + parts.straveraged.size());
    replies_ = std::move(parts.strvalue);
    replies_ += parts.straveraged;
    replies_.shrink_to_fit();
    if (!centiDb_) {
        levels_ = std::move(parts.levels);
        levels_.shrink_to_fit();
    }
}

CompactEntry::CompactEntry(Reading whole) : whole_(std::move(whole)) {
    if (!whole_) throw std::invalid_argument("no reading to keep");
}

// Swaps only the pointer, since equal contents leave every rebuilt reading unchanged. The pointer
// comparison comes first to spare the field-by-field one when the layout is already shared.
void CompactEntry::shareLayout(const Layout& other) {
    if (other && layout_ && other != layout_ && other->sameAs(*layout_)) layout_ = other;
}

std::vector<double> CompactEntry::levels() const {
    if (!centiDb_) return levels_;
    std::vector<double> out;
    out.reserve(centiDb_->size());
    // Must stay the same division that asCentiDecibels() checked against; multiplying by 0.01
    // could give a slightly different double.
    for (const auto centi : *centiDb_) out.push_back(centi / 100.0);
    return out;
}

// Leaves layout.general() alone, so it never triggers the parsing of the settings.
CompactEntry::Reading CompactEntry::unparsed() const {
    if (whole_) return whole_;
    const EntryLayout& layout = *layout_;
    auto m = std::make_shared<Measurement>(MeasurementArgs{.deviceInfo = layout.deviceInfo});
    m->context.Active = active_;
    m->context.time = time_;
    m->context.type = layout.type;
    m->spectrumtype = layout.spectrumtype;
    m->disconnected = disconnected_;
    return m;
}

CompactEntry::Reading CompactEntry::reading(ValueCache* cache) const {
    if (whole_) return whole_;
    const EntryLayout& layout = *layout_;
    auto m = std::make_shared<Measurement>(MeasurementArgs{.deviceInfo = layout.deviceInfo});
    m->strvalue = std::string(strvalue());
    m->straveraged = std::string(straveraged());
    m->strgeneral = layout.strgeneral;
    m->context.Active = active_;
    m->context.time = time_;
    m->context.type = layout.type;
    m->spectrumvalues = RawSpectrum{levels(), fftSeparation_, fft_};
    m->spectrumtype = layout.spectrumtype;
    m->disconnected = disconnected_;
    m->rt = layout.rt;
    // Comes after the raw fields are set, as the values are made from them. Passing the layout's
    // settings spares parsing strgeneral again for each entry.
    m->parse(layout.general(), cache);
    return m;
}

}  // namespace quorral
