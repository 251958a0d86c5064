#pragma once
// "downloadFile": one file of an instrument as a file reply, streamed in
// the blocks in which it arrives.
//
// - "mode" "byPath", "value" a path of the flat file list: the local
//   store's complete copy when it holds one and "forceDownload" is false
//   (the whole copy, the instrument need not be connected); otherwise the
//   file read from the instrument at high priority from "offset" on. The
//   download name is the path's last part.
// - "mode" "current", "value" "KVL" or "WAV": the logger or audio file the
//   instrument is recording, followed until the measurement has stopped
//   and the file is read to its end; named as the instrument names it.
//
// Every file is streamed as the client takes it: what the reply holds
// ahead of its client is its window (fileReply.h), and nothing more is read
// from the instrument or the store until the client has taken some. A reply
// whose transfer fails or is refused ends there: what was sent stays sent
// and the connection closes.
#include "dispatch/Action.h"

namespace quorral {

class WorkerThreads;

class downloadFileAction : public Action {
public:
    // The file being recorded, and a copy of the local store, are streamed
    // from a thread of `workers` ("file reply"), whose owner stops it (which
    // abandons its reply) and joins it.
    explicit downloadFileAction(WorkerThreads& workers);

    void execute(Request& request, const ActionArgs& args) override;

private:
    void serve(Request& request);

    WorkerThreads& workers_;
};

}  // namespace quorral
