#pragma once
// "deleteFile": deletes the file at "path" (a path of the flat file list)
// on the connected instrument "device", then tells the local store that
// the file left the instrument (a failure there is only logged). Answers
// "Response" {"message": "File deleted successfully"}, the error "error
// deleting file, is measurement stopped?" when the instrument refuses, and
// "Device not found" when no connected instrument has that serial.
#include "dispatch/Action.h"

namespace quorral {

class DownloadStepCalculator;

class deleteFileAction : public Action {
public:
    explicit deleteFileAction(DownloadStepCalculator* dsc = nullptr);

    void execute(Request& request, const ActionArgs& args) override;

    DownloadStepCalculator* const dsc;

private:
    void serve(Request& request);
};

}  // namespace quorral
