// Windows only: compiled to nothing elsewhere.
#if defined(_WIN32)
#include "statusNotifier/statusWindowWin32.h"

#include <windows.h>

#include <stdexcept>

namespace quorral {

namespace {

constexpr int margin = 10;

// Prepares the text for an edit control, which breaks lines at CR LF and not at a lone LF: "a\nb"
// becomes "a\r\nb", then UTF-16.
std::wstring wide(const std::string& text) {
    std::string crlf;
    for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // With length -1 the size counts the closing zero, so "ab" gives 3 and the result carries that
    // zero inside its length. It is meant to be used through c_str().
    const int size = MultiByteToWideChar(CP_UTF8, 0, crlf.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, crlf.c_str(), -1, out.data(), size);
    return out;
}

LRESULT CALLBACK statusProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_DESTROY) {
        // Closing the window ends the thread's message loop.
        PostQuitMessage(0);
        return 0;
    }
    if (message == WM_SIZE) {
        // WM_SIZE can come while CreateWindowW is still running, before the edit control exists;
        // then edit is null and MoveWindow fails without effect.
        HWND edit = GetWindow(window, GW_CHILD);
        // A client area 380 wide gives a control 360 wide, 10 pixels free on each side.
        MoveWindow(edit, margin, margin, LOWORD(l) - 2 * margin, HIWORD(l) - 2 * margin, TRUE);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

}  // namespace

void showStatusWindowWin32(const std::string& text, std::stop_token stop) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW kind{};
    kind.lpfnWndProc = statusProc;
    kind.hInstance = instance;
    kind.lpszClassName = L"QuorralStatus";
    RegisterClassW(&kind);  // a second registration fails harmlessly
    // Not shown, as it lacks WS_VISIBLE. It owns the status window, so destroying it also destroys
    // that window.
    HWND root = CreateWindowW(L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (root == nullptr) throw std::runtime_error("no main window");
    HWND window = CreateWindowW(L"QuorralStatus", L"Quorral status", WS_OVERLAPPEDWINDOW | WS_VISIBLE, CW_USEDEFAULT,
                                CW_USEDEFAULT, 400, 300, root, nullptr, instance, nullptr);
    if (window == nullptr) throw std::runtime_error("no status window");
    RECT area{};
    GetClientRect(window, &area);
    // Long lines wrap because ES_AUTOHSCROLL is left out.
    CreateWindowW(L"EDIT", wide(text).c_str(),
                  WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY, margin, margin,
                  area.right - 2 * margin, area.bottom - 2 * margin, window, nullptr, instance, nullptr);
    // A stop ends the loop from another thread.
    const DWORD loopThread = GetCurrentThreadId();
    // Registered after the windows are made, since PostThreadMessageW needs a thread that already
    // has a message queue. If the stop came earlier, the callback runs right here.
    const std::stop_callback quit(stop, [loopThread] { PostThreadMessageW(loopThread, WM_QUIT, 0, 0); });
    MSG message;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
    while (!stop.stop_requested() && GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    DestroyWindow(root);
}

}  // namespace quorral
#endif
