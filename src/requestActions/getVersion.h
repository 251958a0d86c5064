#pragma once
// "getVersion": the installed version of the program.
#include "dispatch/Action.h"

namespace quorral {

class getVersion : public Action {
public:
    getVersion();

    // "Response" {"version": <version text>}.
    void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quorral
