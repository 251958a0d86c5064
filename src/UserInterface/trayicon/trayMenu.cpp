/*
 * Carries out the tray menu's actions through the platform kit, the settings and the notifier. The
 * entry lists bind texts to the methods here, and each action runs when its entry is called.
 * Choosing a folder goes from the kit's dialog through storeFolder() to the announcement, and
 * stops at the first step that yields nothing. The actions capture this object, so it must outlive
 * the entries.
 */
#include "UserInterface/trayicon/trayMenu.h"

#include "config.h"
#include "logger.h"
#include "statusNotifier/StatusWidget.h"

namespace quorral {

TrayMenu::TrayMenu(TrayKit& kit, NotifierInterface* notifier, FinishProgramManager* finishManager,
                   std::string address)
    : kit_(kit), notifier_(notifier), finishManager_(finishManager), address_(std::move(address)) {}

std::vector<TrayMenuEntry> TrayMenu::macEntries() {
    return {{"Open in browser", [this] { open_browser(); }},
            {"Quorral status", [this] { show_status(); }},
            {"Browse files", [this] { open_folder(); }},
            {"Change AFD folder", [this] { select_downloads_folder(); }},
            {"", nullptr}};
}

// The order matters to WindowsTrayIcon: it runs the first entry on a double click and replaces the
// action at index 2, the folder choice.
std::vector<TrayMenuEntry> TrayMenu::windowsEntries(std::function<void()> quit) {
    return {{"Open in browser", [this] { open_browser(); }},
            {"Quorral status", [this] { if (notifier_) notifier_->showNotifier(); }},
            {"Select files folder", [this] { select_downloads_folder(); }},
            {"Files", [this] { open_folder(); }},
            {"Quit", std::move(quit)}};
}

void TrayMenu::open_browser() { kit_.openUrl(address_); }

std::string TrayMenu::afdFolder() {
    const Json block = config().get("autoDownload", Json::object());
    // Each level is checked for its type, so a setting of another kind, such as a number for the
    // path, falls back to "." too.
    if (block.is_object() && block.contains("path") && block["path"].is_string()) return block["path"];
    return ".";
}

void TrayMenu::open_folder() { kit_.openFolder(afdFolder()); }

// Edits, then saves, then asks for the restart: an exception from the first two skips the restart,
// so the program does not restart on a choice that was not saved.
bool TrayMenu::storeFolder(const std::string& folder) {
    try {
        config().editConfigData([&](Json& document) {
            Json& block = document["app"]["autoDownload"];
            // A path can only be set in an object, so a block of another type is replaced; an
            // existing object keeps its other keys.
            if (!block.is_object()) block = Json::object();
            block["path"] = folder;
        });
        config().save_config();
        if (finishManager_) finishManager_->request_restart();
        return true;
    } catch (const std::exception& e) {
        logger().error("Failed to update config with selected downloads folder", e.what());
        return false;
    }
}

void TrayMenu::select_downloads_folder() {
    try {
        const auto chosen = kit_.chooseFolder();
        if (!chosen) {
            logger().info("Change AFD folder cancelled by user");
            return;
        }
        // An empty choice is dropped without a message, so it cannot overwrite the stored path.
        if (chosen->empty()) return;
        // Announced only when it was stored: a failed save is not reported
        // to the user as done.
        if (!storeFolder(*chosen)) return;
        kit_.notify("Quorral", "Downloads folder set", *chosen);
        logger().info("Downloads folder set to " + *chosen + " via tray menu");
    } catch (const std::exception&) {
        logger().error("Unexpected error while selecting downloads folder");
    }
}

std::string TrayMenu::status_text() const {
    // The cast also gives null when there is no notifier at all, so both cases end in the plain
    // text.
    const auto* list = dynamic_cast<const NotifierList*>(notifier_);
    if (list == nullptr) return "Quorral is running";
    for (const auto* member : list->notifiers) {
        // The first status widget in list order decides, even when its text is empty.
        if (const auto* widget = dynamic_cast<const StatusWidget*>(member)) return widget->get_status_text();
    }
    return "Quorral is running";
}

void TrayMenu::show_status() {
    if (notifier_ == nullptr) {
        logger().info("Show status clicked (notifier not available)");
        return;
    }
    kit_.showStatusDialog(status_text());
    logger().info("Show status clicked - displayed macOS modal window");
}

}  // namespace quorral
