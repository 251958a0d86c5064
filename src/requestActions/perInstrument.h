#pragma once
// The instruments of one action are served apart from each other: one that
// fails (silent, gone, a reply it cannot give) gets an error entry of its
// own in the reply and the others their data; instruments that are asked
// over their links are asked side by side, so that a silent one holds the
// reply only as long as its own link time-outs.
#include "json.h"

#include <exception>
#include <functional>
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

// The entries of the parts in their order, a failed part giving its error
// entry (logged "<action> failed on device <serial>: <cause>").
// `overTheLink`: the parts talk to their instruments; with several, each
// runs on a thread of its own.
std::vector<Json> serveInstruments(std::string_view action, std::vector<InstrumentPart> parts, bool overTheLink);

}  // namespace quorral
