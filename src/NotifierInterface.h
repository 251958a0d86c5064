#pragma once
// Receivers of the short status messages meant for the person running the
// gateway, and the list that hands each message to several of them.
#include <string>
#include <vector>

namespace quorral {

class NotifierInterface {
public:
    virtual ~NotifierInterface() = default;
    virtual void showNotifier() {}
    virtual void addMessage(const std::string& m) = 0;
};

// Passes every message to each member in order. Members are shared, not
// owned; the list is fixed at construction, so it is safe to read from any
// thread. A failing member stops the pass and the failure reaches the caller.
class NotifierList : public NotifierInterface {
public:
    NotifierList() = default;
    explicit NotifierList(std::vector<NotifierInterface*> members) : notifiers(std::move(members)) {}

    void showNotifier() override {
        for (auto* n : notifiers) n->showNotifier();
    }
    void addMessage(const std::string& m) override {
        for (auto* n : notifiers) n->addMessage(m);
    }

    const std::vector<NotifierInterface*> notifiers;
};

}  // namespace quorral
