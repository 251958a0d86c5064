#pragma once
// When a JSON value counts as true.
#include "common/json.h"

namespace quorral {

// Whether a value counts as true where a parameter or a flag is tested:
// null, false, 0, 0.0 (also -0.0), the empty text, the empty list and the
// empty object are false; everything else is true (the text "false", NaN
// and the text "0" among them).
bool truthy(const Json& value);

}  // namespace quorral
