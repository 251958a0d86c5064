// Windows only: compiled to nothing elsewhere.
#if defined(_WIN32)
#include "UserInterface/trayicon/windowsTrayIcon.h"

#include "logger.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <stop_token>

namespace quorral {

namespace {

// The number under which the icon's mouse events reach proc(); WM_APP starts the range Windows
// leaves to applications.
constexpr UINT trayMessage = WM_APP + 1;

std::wstring wide(const std::string& text) {
    // The length -1 makes the size include the terminating zero, so the result holds it as its
    // last character; the callers pass c_str() on.
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    return out;
}

std::string narrow(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    // Drops the terminating zero counted in the size: "C:\a" takes 5 bytes and is cut to 4.
    out.resize(std::strlen(out.c_str()));
    return out;
}

}  // namespace

// The Windows services behind the menu, together with the window state that proc() needs. The
// window and its menu belong to the loop thread, while the folder chooser runs on another, hence
// the atomics.
struct WindowsTrayIcon::Kit : TrayKit {
    HWND window = nullptr;
    NOTIFYICONDATAW icon{};
    std::vector<TrayMenuEntry> entries;
    // The folder chooser's dialog while it is open, so that a stop can close it.
    std::atomic<HWND> chooser{nullptr};
    std::atomic<bool> closing{false};

    static int CALLBACK chooserOpened(HWND dialog, UINT message, LPARAM, LPARAM data) {
        if (message == BFFM_INITIALIZED) {
            auto* self = reinterpret_cast<Kit*>(data);
            self->chooser = dialog;
            // The dialog is published before closing is read, and closeChooser() does the reverse.
            // Whichever comes second sees the other's mark, so a stop during the opening still
            // closes the dialog.
            if (self->closing) PostMessageW(dialog, WM_CLOSE, 0, 0);
        }
        return 0;
    }
    void closeChooser() {
        closing = true;
        if (const HWND dialog = chooser.load()) PostMessageW(dialog, WM_CLOSE, 0, 0);
    }

    void openUrl(const std::string& address) override {
        ShellExecuteW(nullptr, L"open", wide(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }
    void openFolder(const std::string& folder) override {
        wchar_t full[MAX_PATH];
        // Makes a relative folder absolute: "." becomes the current directory of the process.
        GetFullPathNameW(wide(folder).c_str(), MAX_PATH, full, nullptr);
        ShellExecuteW(nullptr, L"open", full, nullptr, nullptr, SW_SHOWNORMAL);
    }
    std::optional<std::string> chooseFolder() override {
        BROWSEINFOW info{};
        info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
        info.lpfn = &Kit::chooserOpened;
        info.lParam = reinterpret_cast<LPARAM>(this);
        PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
        chooser = nullptr;
        // A stop counts as a cancel even when a folder was picked, but the item list must still be
        // freed.
        if (chosen == nullptr || closing) {
            if (chosen != nullptr) CoTaskMemFree(chosen);
            return std::nullopt;
        }
        wchar_t path[MAX_PATH];
        const bool ok = SHGetPathFromIDListW(chosen, path);
        CoTaskMemFree(chosen);
        return ok ? std::optional<std::string>(narrow(path)) : std::nullopt;
    }
    void notify(const std::string&, const std::string&, const std::string&) override {}
    void showStatusDialog(const std::string&) override {}

    static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM w, LPARAM l) {
        // The pointer is null until run() has stored it, so messages sent while the window is
        // created take the default path.
        auto* self = reinterpret_cast<Kit*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr && message == trayMessage) {
            if (l == WM_LBUTTONDBLCLK) self->entries.front().action();  // "Open in browser"
            if (l == WM_RBUTTONUP) self->showMenu();
            return 0;
        }
        if (self != nullptr && message == WM_COMMAND) {
            // Menu ids are index + 1, so id 5 runs entry 4. Id 0 wraps round to the largest value
            // and fails the range check below.
            const auto index = static_cast<std::size_t>(LOWORD(w)) - 1;
            if (index < self->entries.size()) self->entries[index].action();
            return 0;
        }
        return DefWindowProcW(window, message, w, l);
    }

    void showMenu() {
        HMENU menu = CreatePopupMenu();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            AppendMenuW(menu, MF_STRING, i + 1, wide(entries[i].text).c_str());
        }
        POINT at;
        GetCursorPos(&at);
        // The window must be in the foreground, or the menu would stay open when the user clicks
        // elsewhere.
        SetForegroundWindow(window);
        // The choice is not returned here: it arrives in proc() as WM_COMMAND.
        TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
        DestroyMenu(menu);
    }
};

WindowsTrayIcon::WindowsTrayIcon(NotifierInterface* notifier, FinishProgramManager* finish_manager,
                                 std::string address)
    : TrayIconBase(notifier, finish_manager, address),
      kit_(std::make_unique<Kit>()),
      menu_(*kit_, notifier, finish_manager, address) {
    kit_->entries = menu_.windowsEntries([this] { stop(); });
    // The folder chooser waits for the user: it runs on a thread of its own.
    kit_->entries[2].action = [this] {
        chooser_.start("folder chooser", [this](std::stop_token stop) {
            // Registered before the dialog opens. A stop request runs the callback at once on the
            // requesting thread, which frees this one from its wait for the user.
            const std::stop_callback close(stop, [this] { kit_->closeChooser(); });
            menu_.select_downloads_folder();
        });
    };
}

// Ends the chooser's thread while kit_ and menu_, which it uses, still exist.
WindowsTrayIcon::~WindowsTrayIcon() { chooser_.stop(); }

void WindowsTrayIcon::run() {
    // The thread id is stored before stopped_ is read, and stop() works in the opposite order, so
    // a stop at this moment is noticed by at least one side.
    loopThread_ = GetCurrentThreadId();
    if (stopped_) return;
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW kind{};
    kind.lpfnWndProc = Kit::proc;
    kind.hInstance = instance;
    kind.lpszClassName = L"QuorralTray";
    RegisterClassW(&kind);
    // HWND_MESSAGE makes a window that is never shown and only receives messages.
    kit_->window = CreateWindowW(L"QuorralTray", L"Quorral", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    SetWindowLongPtrW(kit_->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(kit_.get()));
    auto& icon = kit_->icon;
    icon.cbSize = sizeof icon;
    icon.hWnd = kit_->window;
    icon.uID = 1;
    // The flags tell the shell which fields are filled in: the image and the callback message.
    icon.uFlags = NIF_ICON | NIF_MESSAGE;
    icon.uCallbackMessage = trayMessage;
    icon.hIcon = static_cast<HICON>(LoadImageW(nullptr, iconPath.wstring().c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE));
    Shell_NotifyIconW(NIM_ADD, &icon);
    MSG message;
    // stopped_ is checked before each wait, because a WM_QUIT posted before this thread had a
    // message queue is lost. GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the
    // loop.
    while (!stopped_ && GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    Shell_NotifyIconW(NIM_DELETE, &icon);
}

void WindowsTrayIcon::stop() {
    logger().info("quit tray icon");
    stopped_ = true;
    // The id is 0 until run() has begun; then the flag alone makes run() return early.
    if (const auto thread = loopThread_.load()) PostThreadMessageW(thread, WM_QUIT, 0, 0);
}

}  // namespace quorral
#endif
