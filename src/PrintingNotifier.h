#pragma once
#include "NotifierInterface.h"

namespace quorral {

// Writes each message as one line to the standard output.
class PrintNotifier : public NotifierInterface {
public:
    void addMessage(const std::string& m) override;
};

}  // namespace quorral
