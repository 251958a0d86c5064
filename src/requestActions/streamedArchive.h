#pragma once
// The ZIP archive of one "downloadFileList" reply: each file becomes a
// member the moment it is complete, and the member's bytes become the
// reply's next chunk at once. The archive counts the completions it still
// awaits; the one that leaves none finishes it (central directory and end
// record) and marks the reply ready.
//
// Safe to use from the worker and the download threads at once: one call
// at a time adds its member and appends its chunk, so the chunks are in the
// archive's byte order. When the last holder lets go of an archive that
// was never finished, the reply is marked ready all the same.
#include "Device/EndPoint.h"
#include "dispatch/Request.h"
#include "zipper.h"

#include <memory>
#include <mutex>
#include <string>

namespace quorral {

class StreamedArchive {
public:
    explicit StreamedArchive(std::shared_ptr<Request> reply);

    // One more completion to await.
    void expect();
    // One awaited completion: a member named `path` without its first
    // character and holding `bytes` (an empty file gives a member of size
    // 0). Ignored once the archive has ended.
    void complete(const std::string& path, const Bytes& bytes);
    // One awaited completion without a member: a file left out.
    void skip();
    // Ends the reply where it stands, without the archive's closing
    // records, so that the client's archive shows as damaged. Later
    // completions are ignored.
    void abort();
    // Finished or aborted.
    bool ended() const;

private:
    // Under mutex_: one awaited completion less; the last one finishes.
    void completedOne();

    mutable std::mutex mutex_;
    BufferedZipper zipper_;
    int awaited_ = 0;
    bool ended_ = false;
    FileReplyGuard reply_;
};

}  // namespace quorral
