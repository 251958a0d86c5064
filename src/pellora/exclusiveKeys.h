#pragma once
// Keys that one holder at a time may hold, process-wide: the cloud links
// take their instrument's serial, so that an instrument never has two
// links, also while the link of an instrument that went away winds down
// and the instrument is back.
#include <functional>
#include <string>

namespace quorral {

// Waits until no one else holds `key`, then holds it and returns true;
// returns false (holding nothing) as soon as `givenUp` says true, which is
// asked every 100 ms while waiting.
bool takeExclusiveKey(const std::string& key, const std::function<bool()>& givenUp);
// Gives the key back.
void releaseExclusiveKey(const std::string& key);

}  // namespace quorral
