#pragma once
// Remembers which error texts were already written for each source (an
// instrument's serial), so that an error that comes back with every parse
// of the same readings (a reading without rolling times, parsed again for
// every history request) is written once per source until its text
// changes. Bounded: at most `maxSources` sources of at most `maxTexts`
// texts each; past that, the memory of a source (or of all) starts afresh.
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace quorral {

class ErrorOncePerSource {
public:
    static constexpr std::size_t maxSources = 1024;
    static constexpr std::size_t maxTexts = 16;

    // True the first time `text` is seen for `source`.
    bool firstTime(const std::string& source, const std::string& text);

private:
    std::mutex mutex_;
    std::map<std::string, std::set<std::string>> seen_;
};

}  // namespace quorral
