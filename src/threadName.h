#pragma once
// Names the calling thread for top -H, ps and stack dumps. Names are cut to
// the 15 characters the system keeps.
#include <string_view>

namespace quorral {

void nameThisThread(std::string_view name);

}  // namespace quorral
