#pragma once
// "getFileList": the files on the working disks of the connected
// instruments that "Params"."devices" names (every one when it names none),
// kept by extension ("types") and creation time ("startDate", "endDate"),
// as "Response" [{"serial", "type", "files"}, ...] in registry order.
// "mode" "flat" (the default) lists the files by full path ("/A/B.KVL"),
// "tree" gives the folder tree; any other mode adds "mode invalid" once per
// instrument. Each instrument's tree is read anew and kept as its last
// parse result, in which downloads find their files.
#include "dispatch/Action.h"

namespace quorral {

class DownloadStepCalculator;

class GetDeviceFiles : public Action {
public:
    explicit GetDeviceFiles(DownloadStepCalculator* dsc = nullptr);

    // The filter is built before any instrument is asked, so a date it
    // cannot read fails the command even with no instrument connected.
    void execute(Request& request, const ActionArgs& args) override;

    DownloadStepCalculator* const dsc;
};

}  // namespace quorral
