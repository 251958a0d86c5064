/*
 * Answers the simulated meter's commands and guards its state. handle() takes the mutex, reads the
 * clock once, brings the state up to that moment and picks a reply builder by the command's group;
 * the other methods that read or change the state from outside take the same mutex. The two length
 * methods look at nothing but the bytes they are given, so they work without it.
 */
#include "SimInstrument.h"

#include "SimFileCommands.h"
#include "SimReadings.h"
#include "SimSetupCommands.h"
#include "SimStatusCommands.h"

namespace quorral::sim {

// state_ is built from clock_->wallStart(), so clock_ must stay declared before it in the class.
SimInstrument::SimInstrument(SimInstrumentConfig config, std::shared_ptr<SimClock> clock)
    : serial_(config.serial), type_(config.type), clock_(std::move(clock)), state_(config, clock_->wallStart()) {
    if (config.measuring) state_.start(clock_->now(), nowLocked().wall);
}

// Reads the clock offset from state_, so callers hold the mutex, except the constructor. The
// offset moves the wall time and leaves the time count alone.
SimNow SimInstrument::nowLocked() const {
    const SimTime time = clock_->now();
    const DateTime wall = shiftDateTime(clock_->wallTime(time), std::chrono::seconds(state_.config.clockOffsetSeconds));
    return SimNow{time, wall};
}

std::size_t SimInstrument::payloadLength(std::string_view head) const {
    if (head.rfind("#9,", 0) == 0 && !head.empty() && head.back() == ',') return setupUploadPayloadLength(head);
    return fileWritePayloadLength(head);
}

std::optional<std::size_t> SimInstrument::commaHeadLength(std::string_view buffer) const {
    return setupUploadHeadLength(buffer);
}

std::optional<SimReply> SimInstrument::handle(const SimCommand& command) {
    std::lock_guard guard(mutex_);
    const SimNow now = nowLocked();
    state_.advance(now.time);
    const std::string& head = command.head;
    switch (command.group()) {
        case '2':
        case '3': {
            std::optional<std::int64_t> from;
            if (state_.measuredFrom) from = state_.measuredFrom->count() / 1000000;
            // Times count microseconds, so 12500000 becomes second 12. The start is handed over
            // while measuring and withheld otherwise, which makes averaged results answer "#2,?;".
            const SimReadingInput input{*state_.model, state_.settings, state_.config.seed, now.time.count() / 1000000,
                                        state_.measuring ? from : std::optional<std::int64_t>{}};
            if (command.group() == '2') {
                if (head.size() < 4 || head[2] != ',') return SimReply::text("#2,?;");
                return SimReply::text(resultsReply(input, command.items()));
            }
            if (head != state_.model->spectrumCommand) return SimReply::text(questionReply(head));
            return SimReply::spectrum(spectrumReply(input));
        }
        case 'D': return handleFileCommand(state_, command, now);
        case '4':
        case '9': return handleSetupCommand(state_, command);
        case '7':
            // Group 7 is shared by three handlers: the exact file heads and the "#7,LS," prefix
            // must be tested before the status handler takes the rest.
            if (head == "#7,LW;" || head == "#7,LB;") return handleFileCommand(state_, command, now);
            if (head.rfind("#7,LS,", 0) == 0) return handleSetupCommand(state_, command);
            return handleStatusCommand(state_, command, now);
        case '1':
        case 'S': return handleStatusCommand(state_, command, now);
        default: return SimReply::text(questionReply(head));
    }
}

bool SimInstrument::measuring() {
    return withState([](SimState& state) { return state.measuring; });
}

void SimInstrument::setMeasuring(bool on) {
    std::lock_guard guard(mutex_);
    const SimNow now = nowLocked();
    if (on) {
        state_.start(now.time, now.wall);
    } else {
        state_.stop(now.time);
    }
}

void SimInstrument::setSettings(const SimSettings& settings) {
    withState([&](SimState& state) { state.settings = settings; });
}

SimSettings SimInstrument::settings() {
    return withState([](SimState& state) { return state.settings; });
}

}  // namespace quorral::sim
