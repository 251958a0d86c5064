#pragma once
// The stored forms of a history entry, plain data only: reading them back
// runs no code of the file's choosing. The store writes the compact binary
// form (storedBinaryForm.h); a reading kept whole (weather values) and the
// rows of earlier versions are in the JSON form (storedJsonForm.h); an
// empty entry is "null".
#include "Measurement/compactEntry.h"
#include "Measurement/measurement.h"
#include "Measurement/storedBinaryForm.h"
#include "Measurement/storedJsonForm.h"

#include <memory>
#include <string>
#include <string_view>

namespace quorral {

// What a text that is not a stored reading of the form it claims throws:
// std::runtime_error("not a stored reading: " + what).
[[noreturn]] void notAStoredReading(const std::string& what);

// The stored text of a history entry; "null" for none. Throws
// std::invalid_argument as encodeEntry does.
std::string encodeStored(const CompactEntry* entry);

// The entry of a stored text of either form; null for "null". Throws
// std::runtime_error for a text that is neither. A compact row takes its
// layout from known when one there holds the same, and leaves a new one
// there (rows read one after the other share their layouts so).
std::shared_ptr<CompactEntry> decodeStored(std::string_view text, LayoutCache* known = nullptr);

}  // namespace quorral
