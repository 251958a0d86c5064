/*
 * Holds the table of instrument models and finds one by its type code. The table is built on first
 * use and not changed afterwards, so the references handed out stay valid and may be read from
 * several threads. Each entry sets just what differs from the defaults in SimModel.
 */
#include "SimModel.h"

#include <map>

namespace quorral::sim {

namespace {

// The reply for this form reads two items by index, so `items` must hold two entries.
SimModel prefixed(std::string type, std::string command, std::vector<std::string> items) {
    SimModel model;
    model.type = std::move(type);
    model.rollingCommand = std::move(command);
    model.rollingItems = std::move(items);
    model.rollingForm = SimRollingForm::Prefixed;
    return model;
}

std::map<std::string, SimModel, std::less<>> buildModels() {
    std::map<std::string, SimModel, std::less<>> models;
    SimModel kv346;
    kv346.type = "346";
    kv346.spectrumCommand = "#3;";
    kv346.perProfileLeq = true;
    models["346"] = kv346;

    models["561"] = prefixed("561", "#S,BT,BU;", {"BT", "BU"});

    SimModel kv742;
    kv742.type = "742";
    kv742.rollingCommand = "#7,LR;";
    // This form writes the periods without item names, so rollingItems stays empty.
    kv742.rollingForm = SimRollingForm::Minutes;
    kv742.modeQueries = true;
    kv742.switchesVibration = true;
    kv742.setupFiles = true;
    models["742"] = kv742;

    SimModel kv746 = prefixed("746", "#S,QF,QG;", {"QF", "QG"});
    kv746.modeQueries = true;
    kv746.switchesVibration = true;
    kv746.setupFiles = true;
    kv746.bandItem = true;
    models["746"] = kv746;

    models["458"] = prefixed("458", "#1,Xu?,Xt?;", {"Xu", "Xt"});
    models["738"] = prefixed("738", "#S,BU,BW;", {"BU", "BW"});
    models["735"] = prefixed("735", "#S,BU,BW;", {"BU", "BW"});

    SimModel kv342;
    kv342.type = "342";
    kv342.alwaysVibration = true;
    models["342"] = kv342;

    for (const char* type : {"624", "627"}) {
        SimModel kv624;
        kv624.type = type;
        kv624.alwaysVibration = true;
        kv624.fftQueries624 = true;
        models[type] = kv624;
    }
    return models;
}

const std::map<std::string, SimModel, std::less<>>& models() {
    static const auto table = buildModels();
    return table;
}

}  // namespace

const SimModel& simModel(std::string_view type) {
    const auto& table = models();
    if (const auto it = table.find(type); it != table.end()) return it->second;
    // An unknown code gets the plain defaults: an empty type, no rolling-time query and sound
    // readings.
    static const SimModel generic;
    return generic;
}

const std::vector<std::string>& simModelTypes() {
    // Kept by hand beside buildModels(): a model added there must be added here too.
    static const std::vector<std::string> types{"346", "561", "742", "746", "458", "738", "735", "342", "624", "627"};
    return types;
}

}  // namespace quorral::sim

namespace quorral::sim {

bool measuresVibration(const SimModel& model, const SimSettings& settings) {
    // The vibration setting counts for switchable models alone: a 346 with it set still measures
    // sound, and a 342 without it still measures vibration.
    return model.alwaysVibration || (model.switchesVibration && settings.vibration);
}

}  // namespace quorral::sim
