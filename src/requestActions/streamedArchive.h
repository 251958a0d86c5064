#pragma once
// The ZIP archive of one "downloadFileList" reply, written member by member
// as the files' bytes come: each piece of a member becomes the reply's next
// chunk at once, so the archive holds no file whole. Appending a chunk
// waits while the reply holds its window ahead of its client, which holds
// the file's reading back in turn. Finishing writes the central directory
// and the end record and marks the reply ready; giving up marks it ready
// where it stands, without them, so that the client's archive shows as
// damaged.
//
// One thread writes the archive. When the last holder lets go of an archive
// that was never finished, the reply is marked ready all the same.
#include "dispatch/Request.h"
#include "zipper.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorral {

class StreamedArchive {
public:
    explicit StreamedArchive(std::shared_ptr<Request> reply);

    // Starts the member named `path` without its first character, of
    // `size` bytes expected; its data follows with addToMember.
    void beginMember(const std::string& path, std::uint64_t size);
    void addToMember(std::string_view data);
    void endMember();
    bool memberOpen() const { return memberOpen_; }
    // A whole member at once (an empty file gives a member of size 0).
    void addMember(const std::string& path, std::string_view data);

    // Writes the closing records and marks the reply ready.
    void finish();
    // Ends the reply where it stands, without the closing records.
    void abort();
    // Finished or given up: nothing more is written.
    bool ended() const { return ended_; }

private:
    void appendWritten();

    BufferedZipper zipper_;
    bool memberOpen_ = false;
    bool ended_ = false;
    FileReplyGuard reply_;
};

}  // namespace quorral
