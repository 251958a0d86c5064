/*
 * Passes a file's chunks from a producer thread to a carrier through a shared State, guarded by
 * one mutex. append waits for room in the window, stores the chunk and signals; the carrier reads
 * it by index with chunk or take, and the chunk's destructor gives the bytes back to the window.
 * FileReplyGuard marks the reply ready when production ends, and FileReplySending abandons it when
 * sending ends early. Chunk destructors lock the State's mutex, so the last reference to a counted
 * chunk must never go while that mutex is held.
 */
#include "dispatch/fileReply.h"

#include "dispatch/Request.h"
#include "logger.h"
#include "common/workerThreads.h"
#include "common/threadName.h"

#include <utility>

namespace quorral {

struct FileReplyChannel::State {
    mutable std::mutex mutex;
    mutable std::condition_variable_any changed;
    // Indexes stay stable for the carrier: a taken or dropped chunk leaves a null entry, and
    // nothing is erased.
    std::vector<std::shared_ptr<const std::string>> chunks;
    std::size_t held = 0;
    bool ready = false;
    bool abandoned = false;
    std::function<void()> notify;
};

// A chunk whose bytes leave its reply's window when its last holder lets go.
struct FileReplyChannel::HeldChunk {
    std::string bytes;
    // Weak, because State owns the chunks and a strong pointer back would keep both alive for
    // ever.
    std::weak_ptr<State> reply;
    bool counted = false;
    ~HeldChunk();
};

FileReplyChannel::FileReplyChannel(std::size_t window) : window(window), state_(std::make_shared<State>()) {}

// Callers must have released the mutex, which is locked again here and is not recursive.
void FileReplyChannel::changed() const {
    state_->changed.notify_all();
    // Under the lock, so that once onChange(nullptr) has returned no call is
    // under way: the carrier's loop may be gone then.
    std::lock_guard lock(state_->mutex);
    if (state_->notify) state_->notify();
}

void FileReplyChannel::append(std::string chunk, std::stop_token stop) {
    const std::size_t size = chunk.size();
    auto held = std::make_shared<HeldChunk>();
    held->bytes = std::move(chunk);
    held->reply = state_;
    {
        std::unique_lock lock(state_->mutex);
        // The wait returns false when stop fires while there is still no room. With a window of
        // 1048576 and 1000000 bytes held, a chunk of 48576 goes in and one of 48577 waits.
        const bool admitted = state_->changed.wait(lock, stop, [&] {
            return state_->abandoned || state_->held == 0 || state_->held + size <= window;
        });
        if (!admitted || state_->abandoned) {
            // Nobody sends it any more; its place is still counted. The
            // chunk goes once the lock is let go.
            state_->chunks.push_back(nullptr);
        } else {
            state_->held += size;
            held->counted = true;
            // Shares ownership of the whole HeldChunk while pointing at its bytes, so letting go
            // of the string runs ~HeldChunk.
            state_->chunks.push_back(std::shared_ptr<const std::string>(held, &held->bytes));
        }
    }
    // The carrier may already have taken and released the chunk, which makes this the last
    // reference. Its destructor then locks the mutex, so this stands outside the locked block.
    held.reset();
    changed();
}

FileReplyChannel::HeldChunk::~HeldChunk() {
    if (!counted) return;
    const auto state = reply.lock();
    // A chunk can outlive its channel; there is then no window left to correct.
    if (!state) return;
    {
        std::lock_guard lock(state->mutex);
        state->held -= bytes.size();
    }
    // Wakes an append that waits for room. The onChange callback is not called, as nothing new has
    // come to send.
    state->changed.notify_all();
}

std::size_t FileReplyChannel::count() const {
    std::lock_guard lock(state_->mutex);
    return state_->chunks.size();
}

std::shared_ptr<const std::string> FileReplyChannel::chunk(std::size_t index) const {
    std::lock_guard lock(state_->mutex);
    // Null for a chunk taken or dropped; at() throws std::out_of_range for an index not yet
    // appended.
    return state_->chunks.at(index);
}

std::shared_ptr<const std::string> FileReplyChannel::take(std::size_t index) {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->chunks.at(index), nullptr);
}

std::size_t FileReplyChannel::heldBytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

void FileReplyChannel::setReady() {
    {
        std::lock_guard lock(state_->mutex);
        state_->ready = true;
    }
    changed();
}

bool FileReplyChannel::isReady() const {
    std::lock_guard lock(state_->mutex);
    return state_->ready;
}

void FileReplyChannel::waitForBytes(std::size_t known, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout,
                             [&] { return state_->chunks.size() > known || state_->ready || state_->abandoned; });
}

void FileReplyChannel::onChange(std::function<void()> notify) {
    std::lock_guard lock(state_->mutex);
    state_->notify = std::move(notify);
}

void FileReplyChannel::abandon() {
    // Collects the chunks under the lock and destroys them after it, since a destructor run inside
    // would lock the same mutex again and deadlock.
    std::vector<std::shared_ptr<const std::string>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->abandoned) return;
        state_->abandoned = true;
        dropped.reserve(state_->chunks.size());
        for (auto& held : state_->chunks) dropped.push_back(std::exchange(held, nullptr));
    }
    dropped.clear();
    changed();
    // Stop callbacks run on this thread inside request_stop, so the mutex must be free by now for
    // them to use the channel.
    stop_.request_stop();
}

bool FileReplyChannel::abandoned() const {
    std::lock_guard lock(state_->mutex);
    return state_->abandoned;
}

FileReplyGuard::FileReplyGuard(std::shared_ptr<Request> request) : state_(std::make_shared<State>()) {
    state_->request = std::move(request);
}

FileReplyGuard::State::~State() {
    if (request) request->setReady();
}

FileReplySending::~FileReplySending() {
    if (!sent_) request_.abandonFile();
}

bool startFileProducer(WorkerThreads& workers, std::shared_ptr<Request> request,
                       std::function<void(Request&)> produce) {
    // The guard lives in the callable, so the ready mark comes when the callable is destroyed,
    // whether it ran or not.
    return workers.start("file reply", [guard = FileReplyGuard(std::move(request)),
                                        produce = std::move(produce)](std::stop_token stop) {
        // The owner's stop abandons the reply, which stops the producer.
        const std::stop_callback abandon(stop, [&guard] { guard.request().abandonFile(); });
        try {
            produce(guard.request());
        } catch (const std::exception& e) {
            // Once the reply is abandoned, an exception is an expected way for the producer to
            // end, so it is not logged.
            if (!guard.request().fileAbandoned()) logger().error("Error producing file reply:", e.what());
        } catch (...) {
            if (!guard.request().fileAbandoned()) logger().error("Error producing file reply: unknown failure");
        }
    });
}

}  // namespace quorral
