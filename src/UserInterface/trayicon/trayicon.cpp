/*
 * Provides the icon's common data and a main loop without a user interface, which sleeps on a
 * condition variable until stop() sets a flag.
 */
#include "UserInterface/trayicon/trayicon.h"

#include "helpers.h"

namespace quorral {

TrayIconBase::TrayIconBase(NotifierInterface* notifier, FinishProgramManager* finish_manager, std::string address)
    : notifier(notifier),
      finish_manager(finish_manager),
      address(std::move(address)),
      iconPath(getAssetsPath() / "static" / "images" / "favicon.png") {}

void NoneTrayIcon::run() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return stopped_; });
}

void NoneTrayIcon::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the change cannot slip between run()'s check and its sleep.
        stopped_ = true;
    }
    wake_.notify_all();
}

}  // namespace quorral
