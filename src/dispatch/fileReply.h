#pragma once
// The file half of a reply: the chunks of a file streamed to a client as a
// producer makes them. A producer (a download, an archive) appends chunks
// and marks the file ready; the carrier (the HTTP API server, the WebSocket
// server) takes each chunk as it comes and sends it. When the carrier stops
// before the file is ready (the client went, a write failed, the server
// stops), it abandons the reply: its stop token fires, so that producers
// stop within their next step, and later chunks are dropped.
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
    // Chunks in file order. Dropped once the reply is abandoned.
    void append(std::string chunk);
    std::size_t count() const;
    std::shared_ptr<const std::string> chunk(std::size_t index) const;
    // The chunk for sending: the channel lets go of it, so a long file is
    // never held whole. The chunk's place stays counted.
    std::shared_ptr<const std::string> take(std::size_t index);

    // Marks the file complete, after its last chunk.
    void setReady();
    bool isReady() const;
    // Waits until there are more than `known` chunks, the file is ready or
    // abandoned, or the timeout has passed.
    void waitForBytes(std::size_t known, std::chrono::milliseconds timeout) const;

    // The carrier stops sending: the chunks held go, later ones are dropped,
    // and the stop token fires.
    void abandon();
    bool abandoned() const;
    // Fires when the reply is abandoned; producers pass it to their waits.
    std::stop_token stopToken() const { return stop_.get_token(); }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<const std::string>> chunks_;
    bool ready_ = false;
    bool abandoned_ = false;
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
