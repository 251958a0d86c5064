/*
 * Builds the names of the sound values from the letters the base constructor has already copied
 * out of the settings. Each constructor passes its arguments down and then calls nameSelf(), which
 * by then reaches the class's own construct_name(). Rolling also has to look up its period first,
 * since the period is part of its name.
 */
#include "Measurement/SoundValues.h"

#include <stdexcept>

namespace quorral {

Leq::Leq(const Json& value, GeneralPtr general, int profile) : CloneableValue(value, std::move(general), profile) {
    nameSelf();
}
std::string Leq::construct_name() const {
    // With filter "A" and detector "F", a non-zero integration entry gives "LAFeq"; a zero or
    // absent one gives "LAeq".
    return "L" + filtr() + (integrated() ? detector() : "") + "eq";
}

LPeak::LPeak(const Json& value, GeneralPtr general, int profile) : CloneableValue(value, std::move(general), profile) {
    nameSelf();
}
std::string LPeak::construct_name() const { return "L" + filtrpeak() + "peak"; }

Lmax::Lmax(const Json& value, GeneralPtr general, int profile) : CloneableValue(value, std::move(general), profile) {
    nameSelf();
}
std::string Lmax::construct_name() const { return "L" + filtr() + detector() + "max"; }

Lmin::Lmin(const Json& value, GeneralPtr general, int profile) : CloneableValue(value, std::move(general), profile) {
    nameSelf();
}
std::string Lmin::construct_name() const { return "L" + filtr() + detector() + "min"; }

Spl::Spl(const Json& value, GeneralPtr general, int profile) : CloneableValue(value, std::move(general), profile) {
    nameSelf();
}
std::string Spl::construct_name() const { return "L" + filtr() + detector(); }

Sel::Sel(const Json& value, GeneralPtr general, int profile) : CloneableValue(value, std::move(general), profile) {
    nameSelf();
}
std::string Sel::construct_name() const {
    return "L" + filtr() + (integrated() ? detector() : "") + "E";
}

Ltm3::Ltm3(const Json& value, GeneralPtr general, int profile) : CloneableValue(value, std::move(general), profile) {
    nameSelf();
}
std::string Ltm3::construct_name() const { return "Ltm3(P" + std::to_string(profile()) + ")"; }

Ltm5::Ltm5(const Json& value, GeneralPtr general, int profile) : CloneableValue(value, std::move(general), profile) {
    nameSelf();
}
std::string Ltm5::construct_name() const { return "L" + filtr() + detector() + "Teq"; }

Rolling::Rolling(const Json& value, GeneralPtr general, int profile, int rollingNum)
    : CloneableValue(value, std::move(general), profile), rollingNum_(rollingNum) {
    // The parameter general hides the method of that name and has been moved from, so the settings
    // are read through this->.
    const auto& times = this->general().rollingtimes;
    // The negative test comes first, as a cast to size_t would turn a negative number into a huge
    // one.
    if (rollingNum_ < 0 || static_cast<std::size_t>(rollingNum_) >= times.size()) {
        throw std::runtime_error("no rolling time num " + std::to_string(rollingNum_));
    }
    // Has to precede nameSelf(), or the name would end after the comma.
    rtime_ = rollingTimeText(times[static_cast<std::size_t>(rollingNum_)]);
    nameSelf();
}

std::string Rolling::rollingTimeText(long long seconds) {
    std::string text;
    // Parts that are zero are left out: 5400 gives "1h" and a rest of 1800, hence "1h30m", and
    // 3600 gives just "1h". Hours are not folded into days, so 90000 gives "25h".
    if (seconds >= 3600) {
        text += std::to_string(seconds / 3600) + "h";
        seconds %= 3600;
    }
    if (seconds >= 60) {
        text += std::to_string(seconds / 60) + "m";
        seconds %= 60;
    }
    if (seconds > 0) text += std::to_string(seconds) + "s";
    return text.empty() ? std::string(notAvailable) : text;
}

std::string Rolling::construct_name() const {
    return "L" + filtr() + (integrated() ? detector() : "") + "eq," + rtime_;
}

}  // namespace quorral
