#pragma once
// "sendRawCommand": passes "Params"."command", exactly as the client wrote
// it, to each instrument that "Params"."devices" names (every instrument
// when it names none) and answers with each one's whole reply:
// "Response" [{"serial", "response"}, ...] in registry order.
#include "dispatch/Action.h"

namespace quorral {

class DownloadStepCalculator;

class sendRawCommandAction : public Action {
public:
    explicit sendRawCommandAction(DownloadStepCalculator* dsc = nullptr);

    // Without a command: the error "The "command" parameter is missing" and
    // no "Response". Otherwise "Response" is set to [] before the first
    // instrument is asked; a link failure ends the run with the records of
    // the instruments served before it.
    void execute(Request& request, const ActionArgs& args) override;

    DownloadStepCalculator* const dsc;
};

}  // namespace quorral
