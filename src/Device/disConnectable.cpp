#include "Device/disConnectable.h"

namespace quorral {

// Defined here so that the class's virtual table lives in this unit.
disConnectable::~disConnectable() = default;

}  // namespace quorral
