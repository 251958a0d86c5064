#pragma once
// The tray icon: the program's main loop. Start-up runs `run` on the main
// thread; when it returns, the program shuts down. `stop` is the first exit
// callback, so an exit request from any thread ends the loop.
//
// On Linux (and every system without a tray kit) the tray is NoneTrayIcon,
// a loop without any user interface that only waits for `stop`.
#include "FinishProgramManager.h"
#include "NotifierInterface.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

namespace quorral {

class TrayIconBase {
public:
    static constexpr const char* defaultAddress = "http://localhost";

    // The notifier and the exit manager are shared, not owned; either may
    // be absent. `address` is the web UI address that a menu opens.
    explicit TrayIconBase(NotifierInterface* notifier = nullptr, FinishProgramManager* finish_manager = nullptr,
                          std::string address = defaultAddress);
    virtual ~TrayIconBase() = default;
    TrayIconBase(const TrayIconBase&) = delete;
    TrayIconBase& operator=(const TrayIconBase&) = delete;

    // Runs the loop on the calling thread; returns when it has ended.
    virtual void run() = 0;
    // Ends the loop; callable from any thread, also before `run`.
    virtual void stop() = 0;

    NotifierInterface* const notifier;
    FinishProgramManager* const finish_manager;
    const std::string address;
    // The icon image: <assets>/static/images/favicon.png.
    const std::filesystem::path iconPath;
};

class NoneTrayIcon : public TrayIconBase {
public:
    using TrayIconBase::TrayIconBase;

    // Blocks until `stop` has been called; returns at once when it already was.
    void run() override;
    // Ends `run` at once. A `stop` before `run` is kept, so that an exit
    // requested during start-up is not lost.
    void stop() override;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

}  // namespace quorral

#if defined(_WIN32)
#include "UserInterface/trayicon/windowsTrayIcon.h"
namespace quorral {
// The tray class of this system.
using TrayIcon = WindowsTrayIcon;
}  // namespace quorral
#else
namespace quorral {
// The tray class of this system. macOS keeps the menu logic in TrayMenu;
// its status-bar item is not part of this build.
using TrayIcon = NoneTrayIcon;
}  // namespace quorral
#endif
