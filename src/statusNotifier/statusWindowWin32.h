#pragma once
// Windows only: the status window with the Win32 API.
#if defined(_WIN32)
#include <stop_token>
#include <string>

namespace quorral {

// A hidden main window owns a 400x300 window "Quorral status" holding a
// read-only, word-wrapped, scrolled edit control with a 10 px margin; runs
// the thread's message loop until the window is closed or `stop` fires.
void showStatusWindowWin32(const std::string& text, std::stop_token stop);

}  // namespace quorral
#endif
