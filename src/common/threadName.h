#pragma once
// Names the calling thread for `top -H`, debuggers and stack dumps
// ("poll 742:1", "dock 1234"). The system keeps at most 15 characters:
// longer names are cut.
#include <string_view>

namespace quorral {

void nameThisThread(std::string_view name);

}  // namespace quorral
