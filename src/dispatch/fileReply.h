#pragma once
// The file half of a reply: the chunks of a file streamed to a client as a
// producer makes them. A producer (a download, an archive, a copy from the
// local store) appends chunks and marks the file ready; the carrier (the
// HTTP API server, the WebSocket server) takes each chunk as it comes and
// sends it. When the carrier stops before the file is ready (the client
// went, a write failed, the server stops), it abandons the reply: its stop
// token fires, so that producers stop within their next step, and later
// chunks are dropped.
//
// A reply holds at most its window of bytes ahead of its client: the
// chunks appended and not yet written out by the carrier (a chunk taken for
// sending counts until the carrier lets go of it). A producer's append
// waits while the window is full, so nothing more of a file is read from
// the instrument or the store until the client has taken some; a chunk of
// any size goes in once nothing is held. Producers therefore append from
// threads of their own: an action appends on its dispatching thread no more
// than fits in the window, or its carrier, which starts once the action has
// returned, would never take it.
//
// Every operation is safe from any thread: one producer (or several, each
// appending whole chunks) and one carrier at a time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace quorral {

class Request;
class WorkerThreads;

class FileReplyChannel {
public:
    // The bytes a reply holds ahead of its client.
    static constexpr std::size_t defaultWindow = 1u << 20;

    explicit FileReplyChannel(std::size_t window = defaultWindow);
    FileReplyChannel(const FileReplyChannel&) = delete;
    FileReplyChannel& operator=(const FileReplyChannel&) = delete;

    // Chunks in file order. Waits first while the window is full, until the
    // carrier has sent enough, the reply is abandoned (the chunk is dropped)
    // or `stop` fires (the chunk is dropped too).
    void append(std::string chunk, std::stop_token stop = {});
    std::size_t count() const;
    std::shared_ptr<const std::string> chunk(std::size_t index) const;
    // The chunk for sending: the channel lets go of it, so a long file is
    // never held whole. The chunk's place stays counted, and its bytes stay
    // in the window until the carrier lets go of the chunk too.
    std::shared_ptr<const std::string> take(std::size_t index);
    // Bytes held: appended and not yet let go of by the carrier.
    std::size_t heldBytes() const;
    const std::size_t window;

    // Marks the file complete, after its last chunk.
    void setReady();
    bool isReady() const;
    // Waits until there are more than `known` chunks, the file is ready or
    // abandoned, or the timeout has passed.
    void waitForBytes(std::size_t known, std::chrono::milliseconds timeout) const;
    // Calls `notify` (on the thread that makes the change, with the
    // channel's lock held: it must be quick and not call back into the
    // channel) whenever a chunk comes, the file is marked ready or
    // abandoned: for a carrier that waits on an event loop rather than on
    // the channel. Null stops the calls; none is under way once it returns.
    void onChange(std::function<void()> notify);

    // The carrier stops sending: the chunks held go, later ones are dropped,
    // and the stop token fires.
    void abandon();
    bool abandoned() const;
    // Fires when the reply is abandoned; producers pass it to their waits.
    std::stop_token stopToken() const { return stop_.get_token(); }

private:
    struct State;
    struct HeldChunk;
    void changed() const;

    // Shared with the chunks handed out, whose bytes leave the window when
    // the last holder lets go of them.
    std::shared_ptr<State> state_;
    std::stop_source stop_;
};

// Held by whoever produces the chunks of a file reply: when the last copy
// goes away, the reply is marked ready, whichever way the producer stopped
// (finished, failed, or its callback was dropped), so no client waits for
// ever. Copies share one mark.
class FileReplyGuard {
public:
    explicit FileReplyGuard(std::shared_ptr<Request> request);
    Request& request() const { return *state_->request; }

private:
    struct State {
        std::shared_ptr<Request> request;
        ~State();
    };
    std::shared_ptr<State> state_;
};

// Held by the carrier while it sends a file reply: unless sent() was called
// (every chunk out after the ready mark), the reply is abandoned when the
// holder goes, however the sending ended.
class FileReplySending {
public:
    explicit FileReplySending(Request& request) : request_(request) {}
    ~FileReplySending();
    FileReplySending(const FileReplySending&) = delete;
    FileReplySending& operator=(const FileReplySending&) = delete;
    void sent() { sent_ = true; }

private:
    Request& request_;
    bool sent_ = false;
};

// Runs `produce` on a thread of `workers` ("file reply"). Whatever it
// appended stays; a failure is logged ("Error producing file reply: <text>")
// and the reply is marked ready with what it has. A reply abandoned
// meanwhile ends it without a log line of its own; so does a stop of
// `workers`, which abandons the reply. False, and `produce` is dropped
// unrun (the reply marked ready as it is), once `workers` has stopped.
bool startFileProducer(WorkerThreads& workers, std::shared_ptr<Request> request,
                       std::function<void(Request&)> produce);

}  // namespace quorral
