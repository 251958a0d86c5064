/*
 * Tests and records a text under one lock, so of several threads bringing the same new text only
 * one gets true.
 */
#include "Measurement/errorOncePerSource.h"

namespace quorral {

bool ErrorOncePerSource::firstTime(const std::string& source, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (seen_.size() >= maxSources && !seen_.contains(source)) seen_.clear();
    auto& texts = seen_[source];
    if (texts.contains(text)) return false;
    if (texts.size() >= maxTexts) texts.clear();
    texts.insert(text);
    return true;
}

}  // namespace quorral
