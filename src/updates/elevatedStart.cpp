/*
 * Puts the elevation tool, if one is needed, in front of the command and hands the whole line to
 * startDetached. The first tool found decides: when sudo exists but refuses, pkexec is not tried.
 */
#include "updates/elevatedStart.h"

#include "common/detachedStart.h"
#include "logger.h"

#include <unistd.h>

#include <stdexcept>

namespace quorral {

namespace {

// Log text only: {"a", "b"} gives ['a', 'b'], and quotes inside a part are not escaped.
std::string joined(const std::vector<std::string>& cmd) {
    std::string out;
    for (const auto& part : cmd) {
        if (!out.empty()) out += ", ";
        out += "'" + part + "'";
    }
    return "[" + out + "]";
}

}  // namespace

void run_as_admin_subprocess(const std::vector<std::string>& cmd, ElevationOptions options) {
    logger().info(joined(cmd));
    std::vector<std::string> argv;
    DetachedStart how;
    how.settle = options.settle;
    if (const std::string sudo = findOnPath("sudo"); !sudo.empty()) {
        argv = {sudo, "-n"};
    } else if (const std::string pkexec = findOnPath("pkexec"); !pkexec.empty()) {
        argv = {pkexec};
        // Only the pkexec start asks for no new session; the other ways keep the DetachedStart
        // default.
        how.newSession = false;
    } else if (::geteuid() == 0) {
        // Already administrator: nothing to elevate.
    } else {
        throw std::runtime_error("No method to elevate privileges (need pkexec or sudo)");
    }
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    startDetached(argv, how);
}

}  // namespace quorral
