/*
 * Logs a failure's line unless its cause is remembered; a full set takes no new causes.
 */
#include "autoFileDownload/oncePerCause.h"

#include "logger.h"

namespace quorral {

void OncePerCause::report(const std::string& cause, const std::string& line) {
    if (seen_.count(cause) > 0) return;
    if (seen_.size() < maxCauses) seen_.insert(cause);
    logger().error(line);
}

}  // namespace quorral
