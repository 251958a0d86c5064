#pragma once
// The sound values of a sound level meter's result reply. They differ only
// in their names, built from the profile's filter (F), detector (D) and
// peak-filter (P) letters and its LEQ integration (I: a non-zero entry).
// Every sound value is in "dB".
#include "Measurement/MeasurementValues.h"

#include <string>

namespace quorral {

// I: "L" F D "eq", otherwise "L" F "eq" (LAFeq, LAeq).
class Leq final : public CloneableValue<Leq, MeasurementValue> {
public:
    explicit Leq(const Json& value = "?", GeneralPtr general = nullptr, int profile = -1);

protected:
    std::string construct_name() const override;
};

// "L" P "peak" (LCpeak).
class LPeak final : public CloneableValue<LPeak, MeasurementValue> {
public:
    explicit LPeak(const Json& value = "?", GeneralPtr general = nullptr, int profile = -1);

protected:
    std::string construct_name() const override;
};

// "L" F D "max" (LAFmax).
class Lmax final : public CloneableValue<Lmax, MeasurementValue> {
public:
    explicit Lmax(const Json& value = "?", GeneralPtr general = nullptr, int profile = -1);

protected:
    std::string construct_name() const override;
};

// "L" F D "min" (LAFmin).
class Lmin final : public CloneableValue<Lmin, MeasurementValue> {
public:
    explicit Lmin(const Json& value = "?", GeneralPtr general = nullptr, int profile = -1);

protected:
    std::string construct_name() const override;
};

// "L" F D (LAF).
class Spl final : public CloneableValue<Spl, MeasurementValue> {
public:
    explicit Spl(const Json& value = "?", GeneralPtr general = nullptr, int profile = -1);

protected:
    std::string construct_name() const override;
};

// I: "L" F D "E", otherwise "L" F "E" (LAFE, LAE).
class Sel final : public CloneableValue<Sel, MeasurementValue> {
public:
    explicit Sel(const Json& value = "?", GeneralPtr general = nullptr, int profile = -1);

protected:
    std::string construct_name() const override;
};

// "Ltm3(P" profile ")" (Ltm3(P1)).
class Ltm3 final : public CloneableValue<Ltm3, MeasurementValue> {
public:
    explicit Ltm3(const Json& value = "?", GeneralPtr general = nullptr, int profile = -1);

protected:
    std::string construct_name() const override;
};

// "L" F D "Teq" (LAFTeq).
class Ltm5 final : public CloneableValue<Ltm5, MeasurementValue> {
public:
    explicit Ltm5(const Json& value = "?", GeneralPtr general = nullptr, int profile = -1);

protected:
    std::string construct_name() const override;
};

// The level over one of the instrument's rolling times: I: "L" F D "eq,"
// rtime, otherwise "L" F "eq," rtime (LAeq,1m).
class Rolling final : public CloneableValue<Rolling, MeasurementValue> {
public:
    // rollingNum is the position of the value's period in the settings'
    // rollingtimes. Throws std::runtime_error("no rolling time num " + n)
    // when the list has no such entry.
    Rolling(const Json& value, GeneralPtr general, int profile, int rollingNum);

    int rollingNum() const { return rollingNum_; }
    // The period as hours, minutes and seconds ("1h30m", "59s"), "N/A" for
    // a period of 0 or less.
    const std::string& rtime() const { return rtime_; }

    // The text of a period of seconds as rtime gives it.
    static std::string rollingTimeText(long long seconds);

protected:
    std::string construct_name() const override;

private:
    int rollingNum_;
    std::string rtime_;
};

}  // namespace quorral
