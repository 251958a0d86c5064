#pragma once
// A history entry of the recent-values store in compact form. What stays the
// same second after second for one instrument (identity, kind, settings
// reply, rolling times, spectrum type name and the settings parsed from
// them) is held once in a layout shared by its entries while it does not
// change; each entry keeps its time, flags, the two result replies as read
// and the spectrum as the instrument sent it (whole centi-dB in 16 bits).
// The reading itself is made again only when asked for, by the same parser
// that made it, so it gives the same values and records.
#include "Device/DeviceInfo.h"
#include "Measurement/measurementGeneral.h"
#include "Measurement/measurementType.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorral {

class Measurement;
class ValueCache;

class EntryLayout {
public:
    EntryLayout(std::shared_ptr<DeviceInfo> deviceInfo, MeasurementType type, std::string strgeneral,
                std::vector<long long> rt, std::optional<std::string> spectrumtype,
                std::shared_ptr<MeasurementGeneral> general = nullptr);

    // Whether reading can share this layout (the very same identity record).
    bool fits(const Measurement& reading) const;
    // Whether other holds the same (identity compared field by field).
    bool sameAs(const EntryLayout& other) const;

    // The settings parsed from strgeneral and rt, parsed at first use when
    // the layout was not made with them.
    std::shared_ptr<MeasurementGeneral> general() const;

    const std::shared_ptr<DeviceInfo> deviceInfo;
    const MeasurementType type;
    const std::string strgeneral;
    const std::vector<long long> rt;
    const std::optional<std::string> spectrumtype;

private:
    mutable std::once_flag parsed_;
    mutable std::shared_ptr<MeasurementGeneral> general_;
};

class CompactEntry {
public:
    using Reading = std::shared_ptr<const Measurement>;
    using Layout = std::shared_ptr<const EntryLayout>;

    // The entry of reading (not null), sharing previous when it fits. A
    // reading that was never parsed (weather values set one by one) is kept
    // whole.
    static std::shared_ptr<CompactEntry> of(const Reading& reading, const Layout& previous);

    // The parts of a parsed reading, as the stored form gives them back.
    struct Parts {
        Layout layout;
        double time = 0;
        bool active = false;
        bool disconnected = false;
        std::string strvalue;
        std::string straveraged;
        std::vector<double> levels;
        // The levels as whole centi-dB; when given, levels is not read.
        std::optional<std::vector<std::int16_t>> centiDecibels;
        std::optional<double> fftSeparation;
        std::optional<bool> fft;
    };
    explicit CompactEntry(Parts parts);
    explicit CompactEntry(Reading whole);

    // The reading, made anew on every call (the whole one when kept whole);
    // values made before under the same settings are taken from cache.
    Reading reading(ValueCache* cache = nullptr) const;
    // The reading without its replies, spectrum and values: identity, kind,
    // time and flags, what its header and shown unit are made of (the whole
    // one when kept whole).
    Reading unparsed() const;

    // Null for a reading kept whole.
    const Layout& layout() const { return layout_; }
    // Shares other instead of this entry's own layout when they hold the same.
    void shareLayout(const Layout& other);

    // The reading kept whole; null for a compact one.
    const Reading& whole() const { return whole_; }
    double time() const { return time_; }
    bool active() const { return active_; }
    bool disconnected() const { return disconnected_; }
    std::string_view strvalue() const { return std::string_view(replies_).substr(0, valuesLength_); }
    std::string_view straveraged() const { return std::string_view(replies_).substr(valuesLength_); }
    // The spectrum levels in dB.
    std::vector<double> levels() const;
    // The levels in centi-dB when every level is one; none otherwise.
    const std::optional<std::vector<std::int16_t>>& centiDecibels() const { return centiDb_; }
    const std::optional<double>& fftSeparation() const { return fftSeparation_; }
    const std::optional<bool>& fft() const { return fft_; }

private:
    Layout layout_;
    Reading whole_;
    double time_ = 0;
    std::string replies_;  // strvalue then straveraged
    std::uint32_t valuesLength_ = 0;
    bool active_ = false;
    bool disconnected_ = false;
    std::optional<bool> fft_;
    std::optional<double> fftSeparation_;
    std::optional<std::vector<std::int16_t>> centiDb_;
    std::vector<double> levels_;  // only when some level is no whole centi-dB
};

using HistoryEntry = std::shared_ptr<const CompactEntry>;  // null: a second without a reading

// Layouts by serial, for entries made one after the other.
struct SerialHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view serial) const { return std::hash<std::string_view>{}(serial); }
};
using LayoutCache = std::unordered_map<std::string, CompactEntry::Layout, SerialHash, std::equal_to<>>;

// The levels as whole centi-dB in 16 bits, exactly as they read back
// (level == centi / 100.0); none when some level is not.
std::optional<std::vector<std::int16_t>> asCentiDecibels(const std::vector<double>& levels);

}  // namespace quorral
