/*
 * Moves whatever the zipper has produced into the reply after each step on a member. Whichever of
 * finish and abort comes first settles the ending, and the later call does nothing.
 */
#include "requestActions/streamedArchive.h"

#include <stdexcept>

namespace quorral {

StreamedArchive::StreamedArchive(std::shared_ptr<Request> reply) : reply_(std::move(reply)) {}

void StreamedArchive::appendWritten() {
    std::string chunk = zipper_.get_chunk_and_clear();
    if (!chunk.empty()) reply_.request().appendFileBytes(std::move(chunk));
}

void StreamedArchive::beginMember(const std::string& path, std::uint64_t size) {
    if (ended_) throw std::logic_error("the archive has ended");
    // "/logs/a.txt" is stored as "logs/a.txt"; the test for an empty path is needed because
    // substr(1) would throw on it.
    zipper_.begin_file(path.empty() ? path : path.substr(1), size);
    memberOpen_ = true;
    appendWritten();
}

void StreamedArchive::addToMember(std::string_view data) {
    zipper_.add_file_data(data);
    appendWritten();
}

void StreamedArchive::endMember() {
    memberOpen_ = false;
    zipper_.end_file();
    appendWritten();
}

void StreamedArchive::addMember(const std::string& path, std::string_view data) {
    beginMember(path, data.size());
    addToMember(data);
    endMember();
}

void StreamedArchive::finish() {
    if (ended_) return;
    // Set before the append, so that no new member can begin once the closing records are under
    // way.
    ended_ = true;
    reply_.request().appendFileBytes(zipper_.get_final_chunk_and_close());
    reply_.request().setReady();
}

void StreamedArchive::abort() {
    if (ended_) return;
    ended_ = true;
    reply_.request().setReady();
}

}  // namespace quorral
