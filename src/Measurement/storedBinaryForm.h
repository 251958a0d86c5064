#pragma once
// The compact binary form of a stored history entry, the form the store
// writes: a first byte 0x02, then the identity, kind, flags, spectrum type
// name, rolling times, time, the lengths of the settings reply and of the
// two result replies and the three deflated together (raw deflate), and the
// spectrum levels as 16-bit centi-dB (as doubles when a level is not one).
// Lengths are variable-length unsigned numbers, fixed-size numbers
// little-endian. Plain data only; a damaged text fails, never reads past its
// end or allocates more than it holds.
#include "Measurement/compactEntry.h"

#include <memory>
#include <string>
#include <string_view>

namespace quorral {

// The first byte of the form.
inline constexpr char compactMark = '\x02';

// The stored text of a compact entry (one with a layout).
std::string encodeCompact(const CompactEntry& entry);

// The entry of a text of this form. Throws std::runtime_error for a text
// that is not one. Takes its layout from known when one there holds the
// same, and leaves a new one there.
std::shared_ptr<CompactEntry> decodeCompact(std::string_view text, LayoutCache* known);

}  // namespace quorral
