#pragma once
// "deleteFromServer": removes one copy from the local store. The copy is
// named by the instrument's serial and its catalogued local path; only
// complete copies and copies whose transfer stopped qualify.
#include "dispatch/Action.h"

#include <memory>

namespace quorral {

class autoDownloader;

class deleteFileAfdAction : public Action {
public:
    explicit deleteFileAfdAction(std::shared_ptr<autoDownloader> afd);

    // "Params"."device" (serial) and "value" (the copy's local path).
    void execute(Request& request, const ActionArgs& args) override;

private:
    std::shared_ptr<autoDownloader> afdReference;
};

}  // namespace quorral
