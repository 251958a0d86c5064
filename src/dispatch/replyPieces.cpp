#include "dispatch/replyPieces.h"

#include <array>
#include <bit>
#include <mutex>

namespace quorral::replyPieces {

namespace {

// The size classes kept: the powers of two from 64 KiB to 1 MiB.
constexpr std::size_t smallestKept = std::size_t{1} << 16;
constexpr std::size_t classes = std::bit_width(largestKept) - std::bit_width(smallestKept) + 1;

struct Pool {
    std::mutex mutex;
    std::array<std::vector<std::string>, classes> kept;
    std::size_t held = 0;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

// The size class of a capacity, or `classes` when it is none.
std::size_t classOf(std::size_t capacity) {
    if (capacity < smallestKept || capacity > largestKept || !std::has_single_bit(capacity)) return classes;
    return static_cast<std::size_t>(std::bit_width(capacity) - std::bit_width(smallestKept));
}

}  // namespace

std::string take(std::size_t capacity) {
    if (const std::size_t kind = classOf(capacity); kind < classes) {
        Pool& p = pool();
        std::unique_lock lock(p.mutex);
        if (auto& kept = p.kept[kind]; !kept.empty()) {
            std::string piece = std::move(kept.back());
            kept.pop_back();
            p.held -= capacity;
            lock.unlock();
            piece.clear();
            return piece;
        }
    }
    std::string piece;
    piece.reserve(capacity);
    return piece;
}

void giveBack(std::string&& piece) {
    // Taken over in every case; a piece not kept is freed after the lock.
    std::string kept = std::move(piece);
    const std::size_t capacity = kept.capacity();
    const std::size_t kind = classOf(capacity);
    if (kind == classes) return;
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (p.held + capacity > heldLimit) return;
    p.kept[kind].push_back(std::move(kept));
    p.held += capacity;
}

void giveBack(std::vector<std::string>& pieces) {
    for (auto& piece : pieces) giveBack(std::move(piece));
    pieces.clear();
}

std::size_t held() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.held;
}

}  // namespace quorral::replyPieces
