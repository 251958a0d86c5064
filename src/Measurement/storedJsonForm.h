#pragma once
// The JSON form of a stored history entry: the form of earlier versions, and
// the one a reading kept whole (weather values) is still stored in; an empty
// entry is "null". Plain data only: reading it back runs no code of the
// file's choosing.
//
// A parsed reading is kept as what it was made from (the instrument's
// replies, identity, context, spectrum, spectrum type name, rolling times)
// and parsed again when read back, which gives the same values, settings
// and records. A reading that was never parsed keeps its values themselves;
// only weather values can be kept that way.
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

}  // namespace quorral
