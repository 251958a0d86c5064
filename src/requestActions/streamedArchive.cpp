#include "requestActions/streamedArchive.h"

namespace quorral {

StreamedArchive::StreamedArchive(std::shared_ptr<Request> reply) : reply_(std::move(reply)) {}

void StreamedArchive::expect() {
    std::lock_guard lock(mutex_);
    ++awaited_;
}

void StreamedArchive::complete(const std::string& path, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    zipper_.add_file(path.empty() ? path : path.substr(1), bytes);
    reply_.request().appendFileBytes(zipper_.get_chunk_and_clear());
    completedOne();
}

void StreamedArchive::skip() {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    completedOne();
}

void StreamedArchive::completedOne() {
    if (--awaited_ > 0) return;
    ended_ = true;
    reply_.request().appendFileBytes(zipper_.get_final_chunk_and_close());
    reply_.request().setReady();
}

void StreamedArchive::abort() {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    reply_.request().setReady();
}

bool StreamedArchive::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

}  // namespace quorral
