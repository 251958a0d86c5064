#pragma once
// "getConfig": the whole settings document in force.
#include "dispatch/Action.h"

namespace quorral {

class getConfigAction : public Action {
public:
    getConfigAction();
    // "Response": the settings document.
    void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quorral
