#pragma once
// The stored forms of a history entry, plain data only: reading them back
// runs no code of the file's choosing.
//
// The form the store writes (encodeStored) is compact binary: a first byte
// 0x02, then the identity, kind, flags, spectrum type name, rolling times,
// time, the lengths of the settings reply and of the two result replies and
// the three deflated together (raw deflate), and the spectrum levels as
// 16-bit centi-dB (as doubles when a level is not one). Lengths are
// variable-length unsigned numbers, fixed-size numbers little-endian. A
// reading kept whole (weather values) and the form of earlier versions are
// JSON text (encodeEntry); an empty entry is "null".
//
// In the JSON form, a parsed reading is kept as what it was made from (the instrument's
// replies, identity, context, spectrum, spectrum type name, rolling times)
// and parsed again when read back, which gives the same values, settings
// and records. A reading that was never parsed keeps its values themselves;
// only weather values can be kept that way.
#include "Measurement/compactEntry.h"
#include "Measurement/measurement.h"

#include <memory>
#include <string>
#include <string_view>

namespace quorral {

// The stored text of a reading; "null" for none. Throws
// std::invalid_argument for a reading that cannot be stored: an unparsed
// reading with values of another kind than weather values.
std::string encodeEntry(const Measurement* reading);

// The reading of a stored text; null for "null". Throws std::runtime_error
// (nlohmann's parse errors among them) for a text that is not a stored
// reading of this form.
std::shared_ptr<const Measurement> decodeEntry(std::string_view text);

// The stored text of a history entry; "null" for none. Throws
// std::invalid_argument as encodeEntry does.
std::string encodeStored(const CompactEntry* entry);

// The entry of a stored text of either form; null for "null". Throws
// std::runtime_error for a text that is neither. A compact row takes its
// layout from known when one there holds the same, and leaves a new one
// there (rows read one after the other share their layouts so).
std::shared_ptr<CompactEntry> decodeStored(std::string_view text, LayoutCache* known = nullptr);

}  // namespace quorral
