/*
 * Checks how sound values build their names from the measurement settings and how a rolling time
 * is written as text. A value is made from its text, the shared settings and a profile number, and
 * it looks up the letters for that profile when the name is built. The Maker functions give the
 * different classes one signature, so a single table can drive them through the same settings.
 */
#include "Measurement/SoundValues.h"

#include "common/jsonText.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace quorral;

namespace {

using Maker = std::function<std::unique_ptr<Value>(const GeneralPtr&, int)>;

template <class T>
Maker make() {
    return [](const GeneralPtr& g, int profile) { return std::make_unique<T>("45.2", g, profile); };
}

// Rolling takes one argument more than the other classes, the index into rollingtimes. It is
// captured by copy, so the returned function stays valid after this call.
Maker rolling(int num) {
    return [num](const GeneralPtr& g, int profile) { return std::make_unique<Rolling>("45.2", g, profile, num); };
}

// Filter A, detector F and peak filter C on profile 1, rolling times 60
// and 3600; integration on profile 1 as given (none when empty).
GeneralPtr settings(std::optional<long long> integration) {
    auto g = std::make_shared<MeasurementGeneral>();
    g->filters[1] = "A";
    g->detectors[1] = "F";
    g->peakfilters[1] = "C";
    g->rollingtimes = {60, 3600};
    // Tests whether a number was given, not whether it is nonzero: 0 is stored as an entry, and
    // only an empty optional leaves the profile without one.
    if (integration) g->LEQIntegration[1] = *integration;
    return g;
}

}  // namespace

TEST(SoundValueNames, FromTheProfileLettersAndIntegration) {
    const struct {
        const char* cls;
        Maker maker;
        const char* integrated;    // integration entry 1
        const char* plain;         // integration entry 0 and no entry
        const char* noLetters;     // profile 2, which has no letters
    } cases[] = {
        {"Leq", make<Leq>(), "LAFeq", "LAeq", "Leq"},
        {"LPeak", make<LPeak>(), "LCpeak", "LCpeak", "Lpeak"},
        {"Lmax", make<Lmax>(), "LAFmax", "LAFmax", "Lmax"},
        {"Lmin", make<Lmin>(), "LAFmin", "LAFmin", "Lmin"},
        {"Spl", make<Spl>(), "LAF", "LAF", "L"},
        {"Sel", make<Sel>(), "LAFE", "LAE", "LE"},
        {"Ltm3", make<Ltm3>(), "Ltm3(P1)", "Ltm3(P1)", "Ltm3(P2)"},
        {"Ltm5", make<Ltm5>(), "LAFTeq", "LAFTeq", "LTeq"},
        {"Rolling 0", rolling(0), "LAFeq,1m", "LAeq,1m", "Leq,1m"},
        {"Rolling 1", rolling(1), "LAFeq,1h", "LAeq,1h", "Leq,1h"},
    };
    // Integration 1 puts the detector letter into Leq, Sel and Rolling, as in LAFeq against LAeq;
    // the other names do not depend on it. LPeak takes its letter from the peak filter, hence C
    // and not A. Profile 2 loses the letters but keeps the rolling times, which belong to no
    // profile.
    for (const auto& c : cases) {
        EXPECT_EQ(c.maker(settings(1), 1)->name(), c.integrated) << c.cls;
        EXPECT_EQ(c.maker(settings(0), 1)->name(), c.plain) << c.cls;
        EXPECT_EQ(c.maker(settings(std::nullopt), 1)->name(), c.plain) << c.cls;
        EXPECT_EQ(c.maker(settings(1), 2)->name(), c.noLetters) << c.cls;
        const auto v = c.maker(settings(0), 1);
        EXPECT_EQ(v->unit(), "dB") << c.cls;
        EXPECT_EQ(v->value(), 45.2) << c.cls;
    }
}

TEST(SoundValueNames, WithoutSettingsOrProfile) {
    EXPECT_EQ(Spl().name(), "L");
    EXPECT_EQ(Leq().name(), "Leq");
    EXPECT_EQ(LPeak().name(), "Lpeak");
    // A value made without arguments has profile -1, which shows up in the one name here that
    // prints the profile number.
    EXPECT_EQ(Ltm3().name(), "Ltm3(P-1)");
    EXPECT_EQ(Leq().value(), "N/A");
    EXPECT_EQ(Leq().unit(), "dB");
}

TEST(SoundValueRecord, LeqOfFilterA) {
    EXPECT_EQ(replyText(Leq("45.2", settings(0), 1).get()), R"({"name": "LAeq", "value": 45.2, "unit": "dB"})");
}

// Parts that are zero are left out and hours are not turned into days: 3661 gives 1h1m1s, 3605
// gives 1h5s and 86400 gives 24h. Zero and negative periods have no text and give N/A.
TEST(RollingTime, TextOfThePeriod) {
    const struct {
        long long seconds;
        const char* text;
    } cases[] = {
        {1, "1s"},     {59, "59s"},      {60, "1m"},       {90, "1m30s"},     {900, "15m"},  {3599, "59m59s"},
        {3600, "1h"},  {3605, "1h5s"},   {3661, "1h1m1s"}, {5400, "1h30m"},   {86400, "24h"}, {0, "N/A"},
        {-5, "N/A"},
    };
    for (const auto& c : cases) {
        auto g = std::make_shared<MeasurementGeneral>();
        g->filters[1] = "A";
        g->rollingtimes = {c.seconds};
        const Rolling v("45.2", g, 1, 0);
        EXPECT_EQ(v.rtime(), c.text) << c.seconds;
        EXPECT_EQ(v.name(), std::string("LAeq,") + c.text) << c.seconds;
    }
}

// The index counts from 0, so number 1 is missing when one time is set. The constructor itself
// fails, before any name is asked for, and it does so too when there are no settings at all.
TEST(RollingTime, MissingPeriodFailsWithItsNumber) {
    auto g = std::make_shared<MeasurementGeneral>();
    g->rollingtimes = {60};
    try {
        Rolling("45.2", g, 1, 1);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no rolling time num 1");
    }
    EXPECT_THROW(Rolling("45.2", nullptr, 1, 0), std::runtime_error);
    EXPECT_EQ(Rolling("", g, 1, 0).value(), "N/A");
}
