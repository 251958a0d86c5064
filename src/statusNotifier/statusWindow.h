#pragma once
// The status window of this system: a function that shows one window with
// a text and runs its event loop until the window is closed or the stop
// token fires; empty where no window kit exists (Linux,
// the gateway box) or the status is shown otherwise (macOS).
#include <functional>
#include <stop_token>
#include <string>

namespace quorral {

std::function<void(const std::string&, std::stop_token)> platformStatusWindow();

}  // namespace quorral
