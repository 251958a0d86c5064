#pragma once
// The status notifier: collects the program's short status messages and
// shows them on request in a small read-only window ("Quorral status",
// 400x300, word-wrapped, 10 px margin), each window on a thread of its own
// ("status window"); the widget's end closes the windows still open and
// joins their threads. Only systems with a window kit
// (Windows) open it; on macOS the status-bar menu shows get_status_text in a
// dialog of its own, and on Linux nothing asks for the window.
#include "NotifierInterface.h"
#include "common/workerThreads.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace quorral {

class StatusWidget : public NotifierInterface {
public:
    // Shows one window with the text on the calling thread and runs its
    // event loop until the window is closed or `stop` fires; throws when
    // the window cannot be made.
    using WindowKit = std::function<void(const std::string& text, std::stop_token stop)>;

    // The messages kept; the oldest go first beyond it.
    static constexpr std::size_t maxMessages = 1000;

    // The window kit of this system; none where nothing opens the window.
    StatusWidget();
    explicit StatusWidget(WindowKit kit);
    // Closes the open windows and joins their threads.
    ~StatusWidget() override;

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
    // Declared last: the windows close before the rest goes.
    WorkerThreads windows_;
};

}  // namespace quorral
