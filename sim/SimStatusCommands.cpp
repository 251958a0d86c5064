/*
 * Answers the queries about identity, status and settings from the instrument's state, and starts
 * and stops its measurement. handleStatusCommand() tries the model's rolling command first and
 * then picks a handler by command group. An empty result from a group handler means the command is
 * unknown to it or to this model, and becomes the question reply. Start and stop go past that
 * step, since their empty result means silence.
 */
#include "SimStatusCommands.h"

#include "SimReadings.h"
#include "common/numberText.h"

#include <cstdio>

namespace quorral::sim {

namespace {

std::string twoDigits(int value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
}

std::optional<SimReply> groupOne(SimState& state, const SimCommand& command, const SimNow& now) {
    const std::string& head = command.head;
    const SimModel& model = *state.model;
    if (head == "#1;") {
        // The reading is computed from the seed and whole seconds of simulated time, so the input
        // is the same for queries within one second while the settings stay the same.
        const SimReadingInput input{model, state.settings, state.config.seed, now.time.count() / 1000000, {}};
        return SimReply::text(generalReply(input));
    }
    if (head == "#1,S1;") {
        state.start(now.time, now.wall);
        return std::nullopt;
    }
    if (head == "#1,S0;") {
        state.stop(now.time);
        return std::nullopt;
    }
    if (head == "#1,S?;") return SimReply::text(state.measuring ? "#1,S1;" : "#1,S0;");
    if (head == "#1,U?;") {
        // The counter goes up with each query: with unknownTypeReplies at 2, the first two get "?"
        // and the third gets the type. The serial query below works the same way with its own
        // counter.
        if (state.typeQueries++ < state.config.unknownTypeReplies) return SimReply::text("#1,U?;");
        return SimReply::text("#1,U" + state.config.type + ";");
    }
    if (head == "#1,N?;") {
        if (state.serialQueries++ < state.config.unknownSerialReplies) return SimReply::text("#1,N?;");
        return SimReply::text("#1,N" + state.config.serial + ";");
    }
    if (head == "#1,W?;") return SimReply::text("#1,W" + state.config.firmware + ";");
    if (head == "#1,D?;") {
        const std::string& period = state.settings.integrationPeriod;
        return SimReply::text("#1,D" + (period.empty() ? std::string("0") : period) + ";");
    }
    if (head == "#1,M?;") return SimReply::text("#1,M" + std::to_string(state.settings.function) + ";");
    // Other models fall through to the empty result and so answer these queries with the question
    // reply.
    if (model.modeQueries) {
        // The digit is inverted: 0 stands for vibration, 1 for its absence.
        if (head == "#1,Z?;") return SimReply::text(state.settings.vibration ? "#1,Z0;" : "#1,Z1;");
        if (head == "#1,r?;") return SimReply::text("#1,r" + std::to_string(state.settings.fftBand) + ";");
        if (head == "#1,y?;") return SimReply::text("#1,y" + std::to_string(state.settings.fftLines) + ";");
    }
    return std::nullopt;
}

std::optional<SimReply> groupSeven(SimState& state, const SimCommand& command, const SimNow& now) {
    const std::string& head = command.head;
    const SimInstrumentConfig& config = state.config;
    if (head == "#7,US;") return SimReply::text("#7,US," + config.subtype + ";");
    if (head == "#7,NS;") return SimReply::text("#7,NS," + std::to_string(config.memoryUnits) + ";");
    // Counts the files at the sizes last set, so a running recording must be advanced first for a
    // current figure.
    if (head == "#7,NF;") return SimReply::text("#7,NF," + std::to_string(state.freeUnits()) + ";");
    if (head == "#7,UN;") return SimReply::text("#7,UN," + config.name + ";");
    if (head == "#7,BS;") {
        return SimReply::text("#7,BS," + std::to_string(config.battery) + "," + (config.charging ? "1" : "0") + ";");
    }
    if (head == "#7,RT;") {
        const DateTime& t = now.wall;
        // Time comes before date, and the day before the month: 2025-01-31 12:05:00 gives
        // "#7,RT,12,05,00,31,01,2025;".
        return SimReply::text("#7,RT," + twoDigits(t.hour) + "," + twoDigits(t.minute) + "," + twoDigits(t.second) +
                              "," + twoDigits(t.day) + "," + twoDigits(t.month) + "," + std::to_string(t.year) + ";");
    }
    if (head == "#7,FR;" && state.model->fftQueries624) {
        // The separation follows from the settings in function 6 only; every other function
        // reports a fixed 0.8.
        const double separation = state.settings.function == 6 ? fftSeparation(state.settings) : 0.8;
        return SimReply::text("#7,FR," + floatText(separation) + ";");
    }
    return std::nullopt;
}

}  // namespace

std::optional<SimReply> handleStatusCommand(SimState& state, const SimCommand& command, const SimNow& now) {
    const SimModel& model = *state.model;
    if (!model.rollingCommand.empty() && command.head == model.rollingCommand) {
        // The dereference needs rollingReply() to give a value for every model that has a rolling
        // command.
        return SimReply::text(*rollingReply(model, state.settings));
    }
    // Returned directly, because the last line would turn their empty result into a question
    // reply.
    if (command.head == "#1,S1;" || command.head == "#1,S0;") return groupOne(state, command, now);
    std::optional<SimReply> reply;
    switch (command.group()) {
        case '1': reply = groupOne(state, command, now); break;
        case '7': reply = groupSeven(state, command, now); break;
        case 'S':
            if (command.head == "#S,CC;" && model.fftQueries624) {
                reply = SimReply::text(state.settings.function == 6 ? "#S,CC,1;" : "#S,CC,3;");
            }
            break;
        default: break;
    }
    return reply ? reply : SimReply::text(questionReply(command.head));
}

}  // namespace quorral::sim
