#include "common/exitFlag.h"

namespace quorral {

namespace {
std::stop_source& exitSource() {
    static std::stop_source source;
    return source;
}
}  // namespace

bool exitRequested() { return exitSource().stop_requested(); }

void setExitRequested() { exitSource().request_stop(); }

std::stop_token exitStopToken() { return exitSource().get_token(); }

}  // namespace quorral
