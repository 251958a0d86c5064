#pragma once
// Identification of a newly opened instrument link: its type code
// ("#1,U?;") and its subtype code ("#7,US;"), as texts.
//
// Each query is tried up to 10 times. A failed exchange (the instrument's
// removal included) is logged and tried again at once; an answer "?" is
// followed by a 1 s pause; a reply of another kind drains the link's input
// and is followed by a 1 s pause. No error of the link leaves these
// functions, only their own final one.
#include "Device/ConnectionInterface.h"
#include "Device/pause.h"

#include <string>

namespace quorral {

// Throws std::runtime_error("Failed to get dev type") after the last try.
std::string _get_type(ConnectionInterface& interface, const Pause& pause = {});

// Throws std::runtime_error("Failed to get dev subtype") after the last try.
std::string _get_subtype(ConnectionInterface& interface, const Pause& pause = {});

}  // namespace quorral
