#pragma once
// Windows only: the status window with the Win32 API.
#if defined(_WIN32)
#include <string>

namespace quorral {

// A hidden main window owns a 400x300 window "Quorral status" holding a
// read-only, word-wrapped, scrolled edit control with a 10 px margin; runs
// the thread's message loop for as long as the process lives.
void showStatusWindowWin32(const std::string& text);

}  // namespace quorral
#endif
