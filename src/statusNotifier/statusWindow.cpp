/*
 * Picks the window function at compile time; the empty one makes StatusWidget::run return before
 * it starts a thread.
 */
#include "statusNotifier/statusWindow.h"

#if defined(_WIN32)
#include "statusNotifier/statusWindowWin32.h"
#endif

namespace quorral {

std::function<void(const std::string&, std::stop_token)> platformStatusWindow() {
#if defined(_WIN32)
    return [](const std::string& text, std::stop_token stop) { showStatusWindowWin32(text, std::move(stop)); };
#else
    return {};
#endif
}

}  // namespace quorral
