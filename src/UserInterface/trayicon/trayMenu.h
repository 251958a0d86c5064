#pragma once
// What the tray menus of macOS and Windows do, written once over a small
// kit of platform services (TrayKit), so that it is built and tested on
// every system. The platform icons only bind these actions to their menu
// entries.
#include "FinishProgramManager.h"
#include "NotifierInterface.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorral {

// The platform services the menus use.
class TrayKit {
public:
    virtual ~TrayKit() = default;
    // Opens the address in a new tab of the default browser.
    virtual void openUrl(const std::string& address) = 0;
    // Shows the folder in the file manager (one argument, no shell).
    virtual void openFolder(const std::string& folder) = 0;
    // The folder the user chose; none when cancelled.
    virtual std::optional<std::string> chooseFolder() = 0;
    // A user notification (macOS).
    virtual void notify(const std::string& title, const std::string& subtitle, const std::string& text) = 0;
    // A modal dialog with the status text (macOS).
    virtual void showStatusDialog(const std::string& text) = 0;
};

struct TrayMenuEntry {
    std::string text;  // empty: a separator line
    std::function<void()> action;
};

class TrayMenu {
public:
    TrayMenu(TrayKit& kit, NotifierInterface* notifier, FinishProgramManager* finishManager, std::string address);

    // macOS: "Open in browser", "Quorral status", "Browse files",
    // "Change AFD folder", a separator (the kit appends "Quit").
    std::vector<TrayMenuEntry> macEntries();
    // Windows: "Open in browser", "Quorral status", "Select files folder",
    // "Files", "Quit" (`quit` ends the loop).
    std::vector<TrayMenuEntry> windowsEntries(std::function<void()> quit);

    void open_browser();
    // Opens the automatic-download folder ("." when unset).
    void open_folder();
    // Lets the user choose the automatic-download folder; a choice is
    // stored, saved and followed by a restart, then announced.
    void select_downloads_folder();
    // The status dialog with status_text().
    void show_status();
    // The first notifier of the list that gives a status text (the status
    // window), or the last 5 messages of one that keeps messages; "Quorral
    // is running" otherwise.
    std::string status_text() const;

    // The automatic-download folder of the settings; "." when unset.
    static std::string afdFolder();

private:
    // Stores, saves and restarts; false (logged) when that failed.
    bool storeFolder(const std::string& folder);

    TrayKit& kit_;
    NotifierInterface* notifier_;
    FinishProgramManager* finishManager_;
    std::string address_;
};

}  // namespace quorral
