#pragma once
// The instruments of one action are served apart from each other: one that
// fails (silent, gone, a reply it cannot give) gets an error entry of its
// own in the reply and the others their data; instruments that are asked
// over their links are asked side by side, so that a silent one holds the
// reply only as long as its own link time-outs.
#include "dispatch/RenderedJson.h"
#include "common/json.h"

#include <exception>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

// One instrument's part of an action's reply.
struct InstrumentPart {
    std::string serial;
    // Its entry; no value when the instrument has none.
    std::function<std::optional<Json>()> entry;
};

// The error entry of an instrument: {"serial": S, "status": "error",
// "message": "<cause>"}, the cause being the failure's text ("the device
// went away" for a vanished one).
Json instrumentErrorEntry(const std::string& serial, const std::exception& error);

// At most this many threads ask the instruments of one request.
inline constexpr std::size_t maxAskingThreads = 32;

// Runs ask(0) ... ask(count - 1) side by side: on the calling thread and up
// to maxAskingThreads - 1 threads of its own (named "<action> <n>"), each
// taking the next index as it becomes free; returns when all have run.
// `ask` must not throw.
void askSideBySide(std::string_view action, std::size_t count, const std::function<void(std::size_t)>& ask);

// The entries of the parts in their order, a failed part giving its error
// entry (logged "<action> failed on device <serial>: <cause>").
// `overTheLink`: the parts talk to their instruments; with several, they
// are asked side by side (askSideBySide).
std::vector<Json> serveInstruments(std::string_view action, std::vector<InstrumentPart> parts, bool overTheLink);

// One instrument's part written as text already.
struct RenderedPart {
    std::string serial;
    // Its entry; null when the instrument has none.
    std::function<std::shared_ptr<const RenderedJson>()> entry;
};

// The same for parts that do not talk to their instruments, one after the
// other: the list of their entries as text, its map notation kept up to
// `logLimit` characters.
RenderedJson serveRenderedInstruments(std::string_view action, const std::vector<RenderedPart>& parts,
                                      std::size_t logLimit);

}  // namespace quorral
