#pragma once
// Large pieces of reply text kept for the next reply. A reply of many
// megabytes (the store's file list) is written into pieces of up to 1 MiB
// (RenderedJson.h); were they freed once sent, the allocator would give the
// memory back to the system, and the next such reply would touch it afresh,
// a page fault for every 4 KiB. Pieces whose capacity is one of the piece
// sizes from 64 KiB up come back here once sent or dropped and are handed
// out again, emptied, up to 32 MiB at a time; smaller or odd-sized pieces
// are simply freed. Thread-safe.
#include <cstddef>
#include <string>
#include <vector>

namespace quorral::replyPieces {

// The largest piece kept.
inline constexpr std::size_t largestKept = std::size_t{1} << 20;
// What the pool keeps at most.
inline constexpr std::size_t heldLimit = std::size_t{32} << 20;

// An empty text with room for `capacity` bytes: a kept piece of exactly
// that capacity when there is one, else a fresh one.
std::string take(std::size_t capacity);
// Takes the piece over: kept for a later take() while the pool has room
// and its capacity is a size class, else freed.
void giveBack(std::string&& piece);
// Every piece of `pieces`; the list is left empty.
void giveBack(std::vector<std::string>& pieces);
// Bytes kept now.
std::size_t held();

}  // namespace quorral::replyPieces
