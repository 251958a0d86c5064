#include "requestActions/resultsHistory.h"

#include "Measurement/MeasurementParser.h"
#include "Measurement/UnitConverter.h"
#include "Measurement/measurement.h"
#include "Measurement/replyItems.h"
#include "logger.h"
#include "requestActions/resultValues.h"
#include "dispatch/RenderedJson.h"
#include "common/jsonText.h"
#include "common/mapNotation.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quorral {

namespace {

using Made = std::shared_ptr<const Value>;

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// For the short keys of result items (a profile number and "A45.3"): a
// multiply-and-fold over the bytes, cheaper than the general hash.
struct ShortTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        if (text.size() > 16) return std::hash<std::string_view>{}(text);
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        std::memcpy(&low, text.data(), std::min<std::size_t>(text.size(), 8));
        if (text.size() > 8) std::memcpy(&high, text.data() + 8, text.size() - 8);
        std::uint64_t h = (low ^ (high * 0x9E3779B97F4A7C15ULL) ^ text.size()) * 0xD6E8FEB86659FD93ULL;
        h ^= h >> 32;
        h *= 0xD6E8FEB86659FD93ULL;
        return h ^ (h >> 29);
    }
};

// The names met in one reply, numbered in the order met, and whether the
// client asked for each.
class Names {
public:
    explicit Names(const Json& requested) : requested_(requested) {}

    std::uint32_t id(const Made& value) {
        const auto found = ids_.find(value->name());
        if (found != ids_.end()) return found->second;
        const auto id = static_cast<std::uint32_t>(texts_.size());
        texts_.push_back(value->name());
        ids_.emplace(value->name(), id);
        wanted_.push_back(!selectResults(ValueList{value}, requested_).empty());
        return id;
    }
    const std::string& text(std::uint32_t id) const { return texts_[id]; }
    bool wanted(std::uint32_t id) const { return wanted_[id]; }
    std::size_t size() const { return texts_.size(); }

private:
    const Json& requested_;
    std::deque<std::string> texts_;
    TextMap<std::uint32_t> ids_;
    std::vector<bool> wanted_;
};

// A value as the reply text and the log write it, written once.
struct Written {
    Written(const Json& value, std::size_t logLimit) : log(logLimit) {
        appendReplyText(json, value);
        log.appendValue(value);
    }
    std::string json;
    BoundedMapNotation log;
};

// One result item of one profile under one layout, made once.
struct Item {
    Made value;
    Made shown;  // in the shown unit; null when it cannot be brought into it
    std::optional<Written> valueText;
    std::optional<Written> shownText;  // when shown is not null
    std::uint32_t name = 0;
    bool measured = false;  // a MeasurementValue: equal to any value of its name
};

// Items by key (profile and item text), in one flat table with open
// addressing: a reply looks an item up for every value of every second, and
// short keys sit in their slot, so a look-up mostly reads one cache line.
class ItemIndex {
public:
    ItemIndex() : slots_(64) {}

    const Item* find(std::string_view key) const {
        const std::size_t h = ShortTextHash{}(key);
        for (std::size_t at = h & mask();; at = (at + 1) & mask()) {
            const Slot& slot = slots_[at];
            if (!slot.item) return nullptr;
            if (slot.hash == h && slot.key == key) return slot.item;
        }
    }

    // key must not be in the index yet.
    void add(std::string_view key, const Item* item) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        place(Slot{ShortTextHash{}(key), item, std::string(key)});
        ++count_;
    }

private:
    struct Slot {
        std::size_t hash = 0;
        const Item* item = nullptr;  // null: a free slot
        std::string key;
    };

    std::size_t mask() const { return slots_.size() - 1; }

    void place(Slot slot) {
        std::size_t at = slot.hash & mask();
        while (slots_[at].item) at = (at + 1) & mask();
        slots_[at] = std::move(slot);
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (auto& slot : old) {
            if (slot.item) place(std::move(slot));
        }
    }

    std::vector<Slot> slots_;  // a power of two of them, at most half in use
    std::size_t count_ = 0;
};

// The items of the entries of one reply. An item's value depends on the
// settings it was read under and the model's letter table alone, so the
// layouts that share those (instruments of one model measuring alike) share
// their items: what one instrument's seconds made serves every other's. At
// most `bound` items are kept; past that, the items are dropped between two
// entries and made again as they come.
class ItemTable {
    static constexpr int kindProfiles = 16;

public:
    // What the layouts of one model, kind of reading and settings share.
    struct Items {
        ItemIndex known;
        // What the items of a profile and letter give (see wantedItem).
        std::array<std::uint8_t, kindProfiles * 128> kinds{};
        // The profiles and letters of kind passedOver, for the reply's reader.
        PassedOver passedOver;
    };
    struct Layout {
        CompactEntry::Layout held;  // kept, so that its address names no other layout meanwhile
        std::shared_ptr<MeasurementGeneral> general;
        MeasurementContext context;
        std::optional<std::string> unit;
        Json unitJson;
        Items* items = nullptr;
    };

    ItemTable(Names& names, bool vibrationsDB, std::size_t logLimit)
        : names_(names), vibrationsDB_(vibrationsDB), logLimit_(logLimit) {}

    Layout& layoutOf(const CompactEntry& entry) {
        const EntryLayout* layout = entry.layout().get();
        if (layout == last_) return *lastState_;
        auto [at, added] = layouts_.try_emplace(layout);
        Layout& state = at->second;
        if (added) {
            state.held = entry.layout();
            state.general = layout->general();
            state.context = MeasurementContext{.deviceInfo = layout->deviceInfo, .type = layout->type};
            state.unit = shownUnit(*entry.unparsed(), vibrationsDB_);
            state.unitJson = orNull(state.unit);
            state.items = &shared_[SharedKey{layout->deviceInfo->type, layout->type, layout->strgeneral, layout->rt}];
        }
        last_ = layout;
        lastState_ = &state;
        return state;
    }

    void nextEntry() {
        if (kept_.size() < bound) return;
        for (auto& [key, items] : shared_) items.known = ItemIndex();
        kept_.clear();
    }

    // The item of text in profile when its name is one the client asked
    // for; null otherwise. A value's name and whether it can be made depend
    // on its profile and letter alone (its settings are the layout's), so
    // once the first item of a profile and letter has shown its name, the
    // later ones of a name not asked for are passed over without being
    // made. Those that give no value are made every time, as item() does.
    const Item* wantedItem(Layout& layout, int profile, std::string_view text) {
        const auto letter = text.empty() ? 0u : static_cast<unsigned char>(text.front());
        if (letter == 0 || letter >= 128 || profile < 0 || profile >= kindProfiles) return item(layout, profile, text);
        auto& kind = layout.items->kinds[static_cast<std::size_t>(profile) * 128 + letter];
        if (kind == passedOver) return nullptr;
        const Item* found = item(layout, profile, text);
        if (kind == unseen) {
            kind = !found ? madeEachTime : names_.wanted(found->name) ? asked : passedOver;
            if (kind == passedOver) layout.items->passedOver.add(profile, static_cast<unsigned char>(letter));
        }
        return kind == passedOver ? nullptr : found;
    }

    // The item of text in profile; null for one that gives no value (an
    // unknown letter, a value that cannot be made: those are made again
    // each time, with the instrument's own identity, so that each is logged
    // as when the reading is parsed).
    const Item* item(Layout& layout, int profile, std::string_view text) {
        key_.assign(reinterpret_cast<const char*>(&profile), sizeof profile);
        key_ += text;
        if (const Item* found = layout.items->known.find(key_)) return found;
        Item made = make(layout, profile, text);
        if (!made.value) return nullptr;
        const Item* item = &kept_.emplace_back(std::move(made));
        layout.items->known.add(key_, item);
        return item;
    }

private:
    static constexpr std::size_t bound = 65536;
    enum Kind : std::uint8_t { unseen, asked, passedOver, madeEachTime };

    struct SharedKey {
        std::string model;
        MeasurementType type;
        std::string strgeneral;
        std::vector<long long> rt;
        bool operator==(const SharedKey&) const = default;
    };
    struct SharedKeyHash {
        std::size_t operator()(const SharedKey& key) const {
            std::size_t h = std::hash<std::string>{}(key.model) ^ (std::hash<std::string>{}(key.strgeneral) * 31);
            h ^= static_cast<std::size_t>(key.type) * 0x9E3779B97F4A7C15ULL;
            for (const long long time : key.rt) h = h * 1099511628211ULL ^ static_cast<std::size_t>(time);
            return h;
        }
    };

    Item make(const Layout& layout, int profile, std::string_view text) {
        const auto values = MeasurementParser::parse_profiles({{profile, std::string(text)}}, layout.general,
                                                              layout.context);
        Item item;
        if (values.empty() || values.begin()->second.empty()) return item;
        item.value = values.begin()->second.front();
        try {
            item.shown = UnitConverter::converted(*item.value, layout.unit);
        } catch (const std::exception&) {
            item.shown = nullptr;
        }
        item.valueText.emplace(item.value->value(), logLimit_);
        if (item.shown) item.shownText.emplace(item.shown->value(), logLimit_);
        item.name = names_.id(item.value);
        item.measured = item.value->measured();
        return item;
    }

    Names& names_;
    bool vibrationsDB_;
    std::size_t logLimit_;
    std::unordered_map<SharedKey, Items, SharedKeyHash> shared_;
    std::unordered_map<const EntryLayout*, Layout> layouts_;
    const EntryLayout* last_ = nullptr;
    Layout* lastState_ = nullptr;
    std::deque<Item> kept_;
    std::string key_;
};

// The order a reading's values are given in (Measurement::getValues, then
// selectResults): by name, stable, the requested ones. It depends on the
// names alone, so it is worked out once per list of names (at most `bound`
// lists kept).
class Orders {
public:
    explicit Orders(const Names& names) : names_(names) {}

    const std::vector<std::uint32_t>& of(const std::vector<const Item*>& items) {
        if (items.size() <= 1) {
            // Nothing to sort: the one value, when it was asked for.
            passing_.clear();
            if (!items.empty() && names_.wanted(items.front()->name)) passing_.push_back(0);
            return passing_;
        }
        key_.clear();
        for (const Item* item : items) key_.push_back(item->name);
        const auto found = known_.find(key_);
        if (found != known_.end()) return found->second;
        std::vector<std::uint32_t> order(items.size());
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return names_.text(key_[a]) < names_.text(key_[b]);
        });
        std::erase_if(order, [&](std::uint32_t at) { return !names_.wanted(key_[at]); });
        if (known_.size() >= bound) return passing_ = std::move(order);
        return known_.emplace(key_, std::move(order)).first->second;
    }

private:
    static constexpr std::size_t bound = 4096;
    struct KeyHash {
        std::size_t operator()(const std::vector<std::uint32_t>& key) const {
            return std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(key.data()), key.size() * sizeof key[0]));
        }
    };

    const Names& names_;
    std::vector<std::uint32_t> key_;
    std::unordered_map<std::vector<std::uint32_t>, std::vector<std::uint32_t>, KeyHash> known_;
    std::vector<std::uint32_t> passing_;
};

// The series of one reply: one per name in the order first met; a series
// first met after empty seconds starts with their nulls, as no value of its
// name came before. The values are kept as the reply text and the log write
// them.
class SeriesSet {
public:
    SeriesSet(std::size_t seconds, std::size_t logLimit) : seconds_(seconds), logLimit_(logLimit) {}

    void add(std::uint32_t name) {
        if (name >= seriesOf_.size()) seriesOf_.resize(name + 1, none);
        if (seriesOf_[name] != none) return;
        seriesOf_[name] = static_cast<std::uint32_t>(series_.size());
        auto& one = series_.emplace_back(name, logLimit_);
        // A value and its separator take about eight bytes.
        if (series_.size() <= reserveUpTo) one.json.reserve(seconds_ * 8 + 2);
        for (std::size_t i = 0; i < nulls_; ++i) one.append(nullText());
    }
    // unit (when given) must outlive the set.
    void push(std::uint32_t name, const Written& value, const Json* unit) {
        auto& one = series_[seriesOf_[name]];
        if (unit) one.unit = unit;
        one.append(value);
    }
    void pushEmpty() {
        ++nulls_;
        for (auto& one : series_) one.append(nullText());
    }
    // The list of {"name", "values", "unit"} as one value of out.
    void write(RenderedJson& out, const Names& names) {
        out.beginArray();
        for (auto& one : series_) {
            one.json += ']';
            one.log += ']';
            out.beginObject()
                .key("name")
                .text(names.text(one.name))
                .key("values")
                .written(std::move(one.json), one.log)
                .key("unit")
                .value(one.unit ? *one.unit : Json())
                .endObject();
        }
        out.endArray();
    }

private:
    static constexpr std::uint32_t none = UINT32_MAX;
    static constexpr std::size_t reserveUpTo = 256;
    struct Series {
        Series(std::uint32_t name, std::size_t logLimit) : name(name), json("["), log(logLimit) { log += '['; }
        void append(const Written& value) {
            if (json.size() > 1) {
                json += ", ";
                log.appendAscii(", ");
            }
            json += value.json;
            log.appendNotation(value.log);
        }
        std::uint32_t name = 0;
        std::string json;  // the values' reply text, without the closing bracket
        BoundedMapNotation log;
        const Json* unit = nullptr;  // the unit of the newest values all converted
    };
    const Written& nullText() {
        if (!null_) null_.emplace(Json(), logLimit_);
        return *null_;
    }
    std::size_t seconds_;
    std::size_t logLimit_;
    std::size_t nulls_ = 0;
    std::vector<std::uint32_t> seriesOf_;
    std::vector<Series> series_;
    std::optional<Written> null_;
};

// "serial", "type" and "status" of the newest entry taken in: the identity
// of a compact entry's layout (referred to, as it outlives the reply), or
// the texts of a reading kept whole.
struct Header {
    const DeviceInfo* identity = nullptr;
    std::string serial;
    std::string type;
    bool disconnected = false;

    const std::string& serialText() const { return identity ? identity->serial : serial; }
    const std::string& typeText() const { return identity ? identity->name : type; }
};

}  // namespace

// What the entries of one reply share.
struct ResultsHistoryWriter::Tables {
    Tables(const ResultsChoice& choice, std::size_t logLimit)
        : choice(choice),
          logLimit(logLimit),
          names(this->choice.results),
          items(names, choice.vibrationsDB, logLimit),
          orders(names) {}
    const ResultsChoice choice;
    const std::size_t logLimit;
    Names names;
    ItemTable items;
    Orders orders;
};

namespace {

class Builder {
public:
    Builder(const std::vector<HistoryEntry>& window, const std::string& serial, ResultsHistoryWriter::Tables& tables)
        : window_(window),
          serial_(serial),
          choice_(tables.choice),
          names_(tables.names),
          items_(tables.items),
          orders_(tables.orders),
          logLimit_(tables.logLimit),
          series_(window.size(), tables.logLimit) {}

    // The record as one value of out.
    void write(RenderedJson& out) {
        // The entries lie apart in memory, each with its replies apart again:
        // both are asked for ahead, so that reading them rarely waits.
        constexpr std::size_t entriesAhead = 32;
        constexpr std::size_t repliesAhead = 16;
        for (std::size_t i = 0; i < window_.size(); ++i) {
            if (i + entriesAhead < window_.size()) __builtin_prefetch(window_[i + entriesAhead].get());
            if (i + repliesAhead < window_.size() && window_[i + repliesAhead]) prefetchReply(*window_[i + repliesAhead]);
            const auto& entry = window_[i];
            if (!entry) {
                series_.pushEmpty();
            } else if (entry->whole()) {
                whole(*entry->whole());
            } else {
                compact(*entry);
            }
        }
        out.beginObject();
        if (header_) {
            out.key("serial").text(header_->serialText());
            out.key("type").text(header_->typeText());
            out.key("status").text(header_->disconnected ? "disconnected" : "ok");
        }
        series_.write(out.key("results"), names_);
        out.endObject();
    }

private:
    // Every cache line of the reply the entry's values are read from.
    void prefetchReply(const CompactEntry& entry) const {
        const auto reply = choice_.average ? entry.straveraged() : entry.strvalue();
        for (std::size_t at = 0; at < reply.size(); at += 64) __builtin_prefetch(reply.data() + at);
    }

    // One entry's values: name and value, and whether all are in the shown unit.
    struct Shown {
        std::vector<std::pair<std::uint32_t, const Written*>> values;
        bool complete = true;
    };

    void compact(const CompactEntry& entry) {
        items_.nextEntry();
        auto& layout = items_.layoutOf(entry);
        const auto reply = choice_.average ? entry.straveraged() : entry.strvalue();
        if (replyItems(reply, views_, layout.items->passedOver) == ReplyShape::incomplete) {
            // Parsed for its log line: it gives no values.
            MeasurementParser::parse_measurement(std::string(reply), layout.general, layout.context);
        }
        ++stamp_;
        kept_.clear();
        for (const auto& view : views_) {
            const Item* item = items_.wantedItem(layout, view.profile, view.text);
            if (item && first(item)) kept_.push_back(item);
        }
        shown_.values.clear();
        shown_.complete = true;
        for (const auto at : orders_.of(kept_)) {
            const Item* item = kept_[at];
            if (shown_.complete && !item->shown) shown_.complete = false;
            shown_.values.emplace_back(item->name, shown_.complete ? &*item->shownText : &*item->valueText);
        }
        take(Header{.identity = layout.context.deviceInfo.get(), .disconnected = entry.disconnected()},
             layout.unitJson);
    }

    // Whether item is the first of its name in the entry as the reading's
    // values count them (Measurement::getValues): values of one name are
    // one when either is a MeasurementValue, otherwise only the same value.
    bool first(const Item* item) {
        if (stamps_.size() <= item->name) stamps_.resize(item->name + 64);
        auto& stamp = stamps_[item->name];
        if (stamp.any != stamp_) {
            stamp.any = stamp_;
            stamp.measured = item->measured ? stamp_ : 0;
            return true;
        }
        if (item->measured || stamp.measured == stamp_) return false;
        return std::find(kept_.begin(), kept_.end(), item) == kept_.end();
    }

    void whole(const Measurement& reading) {
        wholeValues_ = selectResults(Measurement::getValues(choice_.average ? reading.avergaedvalues : reading.values),
                                     choice_.results);
        const auto unit = shownUnit(reading, choice_.vibrationsDB);
        const auto converted = convertValues(wholeValues_, unit);
        wholeValues_ = converted.values;
        shown_.values.clear();
        shown_.complete = converted.complete;
        wholeTexts_.clear();
        for (const auto& value : wholeValues_) {
            const Written& text = wholeTexts_.emplace_back(value->value(), logLimit_);
            shown_.values.emplace_back(names_.id(value), &text);
        }
        const Json header = reading.construct_header();
        if (wholeUnits_.empty() || wholeUnits_.back() != orNull(unit))
            wholeUnits_.push_back(orNull(unit));
        take(Header{.serial = header.value("serial", ""), .type = header.value("type", ""),
                    .disconnected = reading.disconnected},
             wholeUnits_.back());
    }

    void take(Header header, const Json& unit) {
        for (const auto& [name, value] : shown_.values) series_.add(name);
        try {
            header_ = std::move(header);
            if (!shown_.complete) logger().warning("Problem converting unit");
            const Json* unitTaken = shown_.complete ? &unit : nullptr;
            for (const auto& [name, value] : shown_.values) series_.push(name, *value, unitTaken);
        } catch (const std::exception&) {
            logger().error(choice_.failureText + serial_);
        }
    }

    struct Stamp {
        std::uint64_t any = 0;
        std::uint64_t measured = 0;
    };

    const std::vector<HistoryEntry>& window_;
    const std::string& serial_;
    const ResultsChoice& choice_;
    Names& names_;
    ItemTable& items_;
    Orders& orders_;
    std::size_t logLimit_;
    SeriesSet series_;
    std::optional<Header> header_;
    std::vector<ReplyItem> views_;
    std::vector<const Item*> kept_;
    std::vector<Stamp> stamps_;
    std::uint64_t stamp_ = 0;
    Shown shown_;
    ValueList wholeValues_;
    std::deque<Written> wholeTexts_;  // the values of the entry kept whole being taken
    std::deque<Json> wholeUnits_;  // the units of entries kept whole, each new one once
};

}  // namespace

ResultsHistoryWriter::ResultsHistoryWriter(const ResultsChoice& choice, std::size_t logLimit)
    : tables_(std::make_unique<Tables>(choice, logLimit)) {}

ResultsHistoryWriter::~ResultsHistoryWriter() = default;

void ResultsHistoryWriter::write(RenderedJson& out, const std::vector<HistoryEntry>& window,
                                 const std::string& serial) {
    // A "results" value that cannot be searched fails as it does on the first reading.
    if (std::any_of(window.begin(), window.end(), [](const auto& entry) { return entry != nullptr; }))
        selectResults(ValueList{}, tables_->choice.results);
    RenderedJson record(tables_->logLimit);
    Builder(window, serial, *tables_).write(record);
    out.elements(std::move(record));
}

std::string resultsHistoryText(const std::vector<HistoryEntry>& window, const std::string& serial,
                               const ResultsChoice& choice) {
    RenderedJson out(1);
    ResultsHistoryWriter(choice, 1).write(out, window, serial);
    return out.jsonText();
}

}  // namespace quorral
