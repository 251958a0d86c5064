/*
 * Keeps a bounded list of messages and shows a snapshot of it in a window run by a worker thread.
 * The mutex guards the list alone: texts are built from the copy messages() makes, so other
 * threads can add messages meanwhile.
 */
#include "statusNotifier/StatusWidget.h"

#include "statusNotifier/statusWindow.h"


namespace quorral {

StatusWidget::StatusWidget() : StatusWidget(platformStatusWindow()) {}

StatusWidget::StatusWidget(WindowKit kit) : kit_(std::move(kit)) {}

StatusWidget::~StatusWidget() { windows_.stop(); }

std::vector<std::string> StatusWidget::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::string StatusWidget::get_status_text() const {
    const auto copy = messages();
    if (copy.empty()) return "Quorral is running\nNo status messages available.";
    std::string text;
    for (const auto& m : copy) text += (text.empty() ? "" : "\n") + m;
    return text;
}

void StatusWidget::run() {
    if (!kit_) return;
    std::string text;
    for (const auto& m : messages()) text += (text.empty() ? "" : "\n") + m;
    // The thread holds its own copies of kit and text, so an open window does not show messages
    // added later.
    windows_.start("status window", [kit = kit_, text](std::stop_token stop) {
        try {
            kit(text, stop);
        } catch (const std::exception&) {
            // No window could be made; the messages stay for a later request.
        }
    });
}

void StatusWidget::addMessage(const std::string& m) {
    std::lock_guard lock(mutex_);
    // Making room first keeps the bound: message 1001 pushes out the first.
    if (messages_.size() >= maxMessages) messages_.erase(messages_.begin());
    messages_.push_back(m);
}

}  // namespace quorral
