/*
 * Nested parts of a reading are turned into text first, so a mismatch prints as two readable
 * strings. valuesText and generalText flatten the values and the settings, and outcome turns an
 * exception into text, so that two readings also have to fail alike. expectSameReading brings
 * these together with checks that do not stop at the first difference, so one run shows them all.
 */
#pragma once
// Compares two readings field by field and by the records clients receive.
#include "Measurement/UnitConverter.h"
#include "Measurement/measurement.h"
#include "common/jsonText.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

namespace quorral::test {

// What a call gives, or the text of its failure.
template <class F>
std::string outcome(F&& f) {
    // Handles exceptions derived from std::exception; anything else passes through to the caller.
    try {
        return f();
    } catch (const std::exception& e) {
        return std::string("failure: ") + e.what();
    }
}

// Writes the profile number, then for each value its dynamic type, its JSON and its converted
// form. The type is included because two classes could give the same JSON. A conversion that
// throws is recorded as text and does not end the comparison.
inline std::string valuesText(const ProfileValues& values) {
    std::string out;
    for (const auto& [profile, list] : values) {
        out += "[" + std::to_string(profile) + "]";
        for (const auto& v : list) {
            out += std::string(typeid(*v).name()) + " " + replyText(v->get()) + ";";
            const auto converted = outcome([&] {
                return replyText(UnitConverter::converted(*v, std::string(UnitConverter::velocity))->get());
            });
            out += " -> " + converted + ";";
        }
    }
    return out;
}

// A missing settings object gives "none", which cannot be confused with an empty one, since that
// gives a JSON object.
inline std::string generalText(const std::shared_ptr<MeasurementGeneral>& g) {
    if (!g) return "none";
    Json out = Json::object();
    out["LEQ"] = g->LEQIntegration;
    out["filter"] = g->spectrumFilter;
    out["period"] = g->strintegrationperiod;
    out["peak"] = g->peakfilters;
    out["det"] = g->detectors;
    out["filters"] = g->filters;
    out["rt"] = g->rollingtimes;
    for (const auto& [key, setting] : g->other) {
        // The settings are variants, so visiting stores each under its own JSON type, and the
        // number 1 and the text "1" stay different.
        std::visit([&](const auto& v) { out["other"][key] = v; }, setting);
    }
    // Bytes that are not valid UTF-8 are replaced, as the default handling would throw here.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Both readings need a device identity, because it is dereferenced without a check. The text in
// what is added to each failure message to tell which comparison failed.
inline void expectSameReading(const Measurement& a, const Measurement& b, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(a.strvalue, b.strvalue);
    EXPECT_EQ(a.strgeneral, b.strgeneral);
    EXPECT_EQ(a.straveraged, b.straveraged);
    const DeviceInfo& x = *a.context.deviceInfo;
    const DeviceInfo& y = *b.context.deviceInfo;
    // Compares contents, not pointers, so the readings may hold separate identity objects.
    EXPECT_EQ(std::tie(x.serial, x.type, x.subtype, x.firmware, x.deviceName, x.memorySize, x.name),
              std::tie(y.serial, y.type, y.subtype, y.firmware, y.deviceName, y.memorySize, y.name));
    EXPECT_EQ(a.context.Active, b.context.Active);
    // Times must match exactly, so two readings made one after the other need the same time set
    // first.
    EXPECT_EQ(a.context.time, b.context.time);
    EXPECT_EQ(a.context.type, b.context.type);
    EXPECT_EQ(a.spectrumvalues.levels, b.spectrumvalues.levels);
    EXPECT_EQ(a.spectrumvalues.fftSeparation, b.spectrumvalues.fftSeparation);
    EXPECT_EQ(a.spectrumvalues.fft, b.spectrumvalues.fft);
    EXPECT_EQ(a.spectrumtype, b.spectrumtype);
    EXPECT_EQ(a.disconnected, b.disconnected);
    EXPECT_EQ(a.rt, b.rt);
    EXPECT_EQ(generalText(a.general_values), generalText(b.general_values));
    EXPECT_EQ(valuesText(a.values), valuesText(b.values));
    EXPECT_EQ(valuesText(a.avergaedvalues), valuesText(b.avergaedvalues));
    EXPECT_TRUE(a == b);

    // The records clients receive.
    const auto records = [](const Measurement& m) {
        // The order is fixed, so the position of a mismatch tells which call differs. Asking for
        // one sound name and one vibration name tests the filter on either kind of reading.
        return std::vector<std::string>{
            outcome([&] { return replyText(m.get().toJson()); }),
            outcome([&] { return replyText(m.get({"LAeq", "RMS X"}).toJson()); }),
            outcome([&] { return replyText(m.getaveraged().toJson()); }),
            outcome([&] { return replyText(m.get_spectrum(Json::object({{"extra", 1}})).toJson()); }),
            outcome([&] { return replyText(m.construct_header()); }),
            outcome([&] { return m.text(); }),
        };
    };
    EXPECT_EQ(records(a), records(b));
}


}  // namespace quorral::test
