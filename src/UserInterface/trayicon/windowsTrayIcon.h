#pragma once
// Windows only: the notification-area icon with its menu (TrayMenu's
// Windows entries); a left double click opens the web UI. The folder
// chooser waits for the user on a thread of its own ("folder chooser"),
// which the icon's end closes and joins.
#if defined(_WIN32)
#include "UserInterface/trayicon/trayMenu.h"
#include "UserInterface/trayicon/trayicon.h"
#include "common/workerThreads.h"

#include <atomic>
#include <memory>

namespace quorral {

class WindowsTrayIcon : public TrayIconBase {
public:
    // Mouse message of a left-button double click.
    static constexpr unsigned WM_LBUTTONDBLCLK_ = 0x203;

    WindowsTrayIcon(NotifierInterface* notifier = nullptr, FinishProgramManager* finish_manager = nullptr,
                    std::string address = defaultAddress);
    ~WindowsTrayIcon() override;

    // Shows the icon and runs the message loop of the calling thread.
    void run() override;
    // Logs "quit tray icon", removes the icon and ends the loop; a stop
    // before run makes run return at once.
    void stop() override;

private:
    struct Kit;
    std::unique_ptr<Kit> kit_;
    TrayMenu menu_;
    std::atomic<unsigned long> loopThread_{0};
    std::atomic<bool> stopped_{false};
    // Declared last: the chooser closes before the rest goes.
    WorkerThreads chooser_;
};

}  // namespace quorral
#endif
