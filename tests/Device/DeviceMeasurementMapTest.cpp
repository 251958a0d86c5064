/*
 * Checks which measurements each instrument model offers in sound and in vibration mode. The
 * factory picks a map by type and mode, and each map turns a letter into a maker of measurements.
 * The tests compare the map's class and the names its makers produce with fixed tables, then look
 * up letters a map lacks.
 */
#include "Device/DeviceMeasurementMap.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

using namespace quorral;

namespace {

using Letters = std::vector<std::string>;

// The name each letter of the map makes for profile 1, with filter A,
// detector F and the rolling times 60 and 3600.
std::vector<std::string> namesOf(const MeasurementMap& map) {
    // The names show where each setting goes: filter A and detector F give "LAFmax", and the
    // rolling times 60 and 3600 give "LAeq,1m" and "LAeq,1h". The order of letters() is kept, so
    // the tables fix that too.
    auto general = std::make_shared<MeasurementGeneral>();
    general->filters = {{1, "A"}};
    general->detectors = {{1, "F"}};
    general->rollingtimes = {60, 3600};
    std::vector<std::string> out;
    for (const auto& letter : map.letters()) out.push_back(letter + ":" + map[letter]("1", general, 1)->name());
    return out;
}

// The sound tables differ in the rolling letters alone: the first time is g here and for 746 but o
// for 458, the second is G here and h for the other two.
const Letters defaultSound = {"P:Lpeak", "M:LAFmax", "N:LAFmin", "S:LAF",  "R:LAeq",
                              "U:LAE",   "Y:Ltm3(P1)", "Z:LAFTeq", "g:LAeq,1m", "G:LAeq,1h"};
const Letters sound746 = {"P:Lpeak", "M:LAFmax",   "N:LAFmin", "S:LAF",     "R:LAeq",
                          "U:LAE",   "Y:Ltm3(P1)", "Z:LAFTeq", "g:LAeq,1m", "h:LAeq,1h"};
const Letters sound458 = {"P:Lpeak", "M:LAFmax",   "N:LAFmin", "S:LAF",     "R:LAeq",
                          "U:LAE",   "Y:Ltm3(P1)", "Z:LAFTeq", "o:LAeq,1m", "h:LAeq,1h"};
const Letters vibration = {"R:RMS X", "P:Peak X", "M:Max X", "Q:P-P X", "O:Peak Vector X"};
// Case matters: R and r are different measurements here.
const Letters vibration342 = {"R:aw X",  "P:Peak X", "M:Max X", "Q:P-P X", "O:awv X", "t:VDVR X",
                              "r:aren X", "f:A8",    "c:CExp",  "s:msdv X", "H:VDV X", "F:CRF X"};
const Letters vibration624 = {"R:RMS X", "P:Peak X", "M:Max X", "Q:P-P X", "O:Peak Vector X", "d:DF X", "F:CRF X"};

}  // namespace

TEST(MeasurementMapFactory, MapOfEachModelAndMode) {
    const struct {
        std::string type;
        bool vibrations;
        const std::type_info& cls;
        const Letters& table;
    } cases[] = {
        {"342", false, typeid(KV342MeasurementMap), defaultSound},
        {"746", false, typeid(KV746MeasurementMap), sound746},
        {"742", false, typeid(KV742MeasurementMap), sound746},
        {"458", false, typeid(KV458MeasurementMap), sound458},
        {"624", false, typeid(DeviceMeasurementMap), defaultSound},
        {"627", false, typeid(DeviceMeasurementMap), defaultSound},
        {"", false, typeid(DeviceMeasurementMap), defaultSound},
        {"3420", false, typeid(DeviceMeasurementMap), defaultSound},
        {"342", true, typeid(KV342VibrationsMap), vibration342},
        {"624", true, typeid(KV624VibrationsMap), vibration624},
        {"627", true, typeid(KV624VibrationsMap), vibration624},
        {"746", true, typeid(VibrationMeasurementMap), vibration},
        {"742", true, typeid(VibrationMeasurementMap), vibration},
        {"458", true, typeid(VibrationMeasurementMap), vibration},
        {"", true, typeid(VibrationMeasurementMap), vibration},
    };
    // typeid of the dereferenced map gives the class really made. "3420" gets the general map, so
    // a type must match whole, not by its beginning.
    for (const auto& c : cases) {
        const auto map = MeasurementMapFactory::create(c.type, c.vibrations);
        EXPECT_EQ(typeid(*map), c.cls) << c.type << " " << c.vibrations;
        EXPECT_EQ(namesOf(*map), c.table) << c.type << " " << c.vibrations;
    }
    EXPECT_EQ(typeid(*MeasurementMapFactory::create("342")), typeid(KV342MeasurementMap));
}

TEST(MeasurementMapFactory, LookupOfMissingLettersIsEmpty) {
    // N belongs to sound only, Q and r to vibration. A missing letter gives an empty maker instead
    // of throwing, so callers must test it before the call.
    for (const std::string type : {"342", "624", ""}) {
        EXPECT_FALSE((*MeasurementMapFactory::create(type, true))["N"]) << type;
        EXPECT_FALSE((*MeasurementMapFactory::create(type, false))["Q"]) << type;
        EXPECT_FALSE((*MeasurementMapFactory::create(type, false))["r"]) << type;
        EXPECT_FALSE((*MeasurementMapFactory::create(type, false))[""]) << type;
    }
    const auto map458 = MeasurementMapFactory::create("458");
    EXPECT_FALSE((*map458)["g"]);
    EXPECT_FALSE((*map458)["G"]);
}

TEST(MeasurementMapFactory, EveryCallMakesANewMap) {
    // Both maps are alive when compared, so equal addresses could only mean a shared map.
    const auto a = MeasurementMapFactory::create("342", true);
    const auto b = MeasurementMapFactory::create("342", true);
    EXPECT_NE(a.get(), b.get());
}
