#pragma once
// The status notifier: collects the program's short status messages and
// shows them on request in a small read-only window ("Quorral status",
// 400x300, word-wrapped, 10 px margin), each window on a thread of its own
// that does not keep the process alive. Only systems with a window kit
// (Windows) open it; on macOS the status-bar menu shows get_status_text in a
// dialog of its own, and on Linux nothing asks for the window.
#include "NotifierInterface.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quorral {

class StatusWidget : public NotifierInterface {
public:
    // Shows one window with the text on the calling thread and runs its
    // event loop; throws when the window cannot be made.
    using WindowKit = std::function<void(const std::string& text)>;

    // The messages kept; the oldest go first beyond it.
    static constexpr std::size_t maxMessages = 1000;

    // The window kit of this system; none where nothing opens the window.
    StatusWidget();
    explicit StatusWidget(WindowKit kit);

    // "Quorral is running\nNo status messages available." without messages,
    // else the messages joined by line feeds.
    std::string get_status_text() const;
    // A copy of the messages.
    std::vector<std::string> messages() const;

    // Opens a window on a new background thread (not on systems without a
    // window kit) and returns at once.
    void run();
    void showNotifier() override { run(); }
    void addMessage(const std::string& m) override;

private:
    WindowKit kit_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace quorral
