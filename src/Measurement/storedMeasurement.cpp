/*
 * Picks the stored form by what the entry holds when writing, and by the text's first character
 * when reading.
 */
#include "Measurement/storedMeasurement.h"

#include <stdexcept>

namespace quorral {

void notAStoredReading(const std::string& what) { throw std::runtime_error("not a stored reading: " + what); }

std::string encodeStored(const CompactEntry* entry) {
    if (!entry) return "null";
    if (entry->whole()) return encodeEntry(entry->whole().get());
    return encodeCompact(*entry);
}

std::shared_ptr<CompactEntry> decodeStored(std::string_view text, LayoutCache* known) {
    // Tested for emptiness first, as front() needs a character; an empty text goes on to
    // decodeEntry.
    if (!text.empty() && text.front() == compactMark) return decodeCompact(text, known);
    const auto reading = decodeEntry(text);
    if (!reading) return nullptr;
    // A reading without general values has nothing to compact and is kept whole.
    if (!reading->general_values) return std::make_shared<CompactEntry>(reading);
    return CompactEntry::of(reading, nullptr);
}

}  // namespace quorral
