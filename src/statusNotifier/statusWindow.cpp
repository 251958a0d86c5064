#include "statusNotifier/statusWindow.h"

#if defined(_WIN32)
#include "statusNotifier/statusWindowWin32.h"
#endif

namespace quorral {

std::function<void(const std::string&)> platformStatusWindow() {
#if defined(_WIN32)
    return [](const std::string& text) { showStatusWindowWin32(text); };
#else
    return {};
#endif
}

}  // namespace quorral
