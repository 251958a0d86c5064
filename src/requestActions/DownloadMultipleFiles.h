#pragma once
// "downloadFileList": several files of one instrument ("files", paths of
// the flat file list) as one ZIP archive "<device>.zip", streamed member by
// member in the order in which the files are completed. A file comes from
// the local store when it holds a complete copy and "forceDownload" is
// false, otherwise from the instrument at high priority.
//
// With "omit" false every file must be on the connected instrument or (without
// "forceDownload") in the store, else the answer is the error "File not
// found: <path>" and no archive; with "omit" true a file that cannot be
// had is left out. A file of zero bytes makes no member.
//
// The files are read one after the other, each streamed into its member
// block by block as the client takes the archive, so the reply holds no file
// whole: no more than its window (fileReply.h) waits for the client, and
// nothing more is read from the instrument or the store meanwhile. A transfer
// that fails ends the reply where it stands with "omit" false (the archive
// then lacks its closing records, so the client sees it damaged); with
// "omit" true it leaves the file out when it failed before the file's first
// bytes went into the archive, and ends the reply like that otherwise.
#include "dispatch/Action.h"
#include "common/json.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorral {

class WorkerThreads;

class downloadMultiple : public Action {
public:
    // The archives are built on threads of `workers` ("zip <device>"), whose
    // owner stops them (which abandons their replies) and joins them.
    explicit downloadMultiple(WorkerThreads& workers);

    void execute(Request& request, const ActionArgs& args) override;

    // The first path that cannot be had; none when every one can, or when
    // `omit` is set (nothing is checked then).
    static std::optional<std::string> checkOmit(const Json& device, const std::vector<std::string>& files, bool omit,
                                                bool forceDownload);
    // The worker that builds the archive into the reply; runs on a thread
    // of the action's workers.
    static void prepareZip(const Json& device, const std::vector<std::string>& files,
                           const std::shared_ptr<Request>& request, bool omit, bool forceDownload);

private:
    void serve(Request& request);

    WorkerThreads& workers_;
};

}  // namespace quorral
