#pragma once
// The vibration values of a vibration meter's result reply, one per result
// and axis: in a vibration reading profile 1 is the X axis, 2 the Y axis
// and 3 the Z axis, and the name carries the axis (" X", " Y", " Z"); other
// profile numbers give no suffix. Every value is read in "dB" but DF, which
// is in "Hz".
#include "Measurement/MeasurementValues.h"

#include <string>

namespace quorral {

// The axis suffix of a profile: " X", " Y", " Z" for 1, 2, 3, otherwise empty.
std::string axisSuffix(int profile);

// The base of the vibration values: named by its result name and the axis.
class VibrationValue : public CloneableValue<VibrationValue, MeasurementValue> {
public:
    explicit VibrationValue(const Json& value = "?", GeneralPtr general = nullptr, int profile = -1,
                            std::string name = "", std::string unit = "dB");

    // The result name without the axis.
    const std::string& resultName() const { return _name; }

protected:
    std::string construct_name() const override;

private:
    std::string _name;
};

namespace vibrationnames {
inline constexpr char RMS[] = "RMS";
inline constexpr char Peak[] = "Peak";
inline constexpr char Max[] = "Max";
inline constexpr char P_P[] = "P-P";
inline constexpr char CRF[] = "CRF";
inline constexpr char DF[] = "DF";
inline constexpr char aren[] = "aren";
inline constexpr char VDVR[] = "VDVR";
inline constexpr char VDV[] = "VDV";
inline constexpr char msdv[] = "msdv";
inline constexpr char A8[] = "A8";
inline constexpr char PeakVector[] = "Peak Vector";
inline constexpr char awv[] = "awv";
inline constexpr char CExp[] = "CExp";
inline constexpr char hertz[] = "Hz";
inline constexpr char decibel[] = "dB";
}  // namespace vibrationnames

// A vibration result class with a fixed result name (and unit).
template <class Derived, const char* ResultName, const char* Unit = vibrationnames::decibel>
class FixedVibrationValue : public CloneableValue<Derived, VibrationValue> {
public:
    explicit FixedVibrationValue(const Json& value = "?", GeneralPtr general = nullptr, int profile = -1)
        : CloneableValue<Derived, VibrationValue>(value, std::move(general), profile, ResultName, Unit) {}
};


class RMS : public FixedVibrationValue<RMS, vibrationnames::RMS> {
public:
    explicit RMS(const Json& value = "?", GeneralPtr general = nullptr, int profile = -1);

protected:
    std::string construct_name() const override;
};

// Made through RMS (its result name is "RMS"), but named "aw" and the axis.
class aw final : public CloneableValue<aw, RMS> {
public:
    explicit aw(const Json& value = "?", GeneralPtr general = nullptr, int profile = -1);

protected:
    std::string construct_name() const override;
};

class Peak final : public FixedVibrationValue<Peak, vibrationnames::Peak> {
    using FixedVibrationValue::FixedVibrationValue;
};
class Max final : public FixedVibrationValue<Max, vibrationnames::Max> {
    using FixedVibrationValue::FixedVibrationValue;
};
class P_P final : public FixedVibrationValue<P_P, vibrationnames::P_P> {
    using FixedVibrationValue::FixedVibrationValue;
};
class CRF final : public FixedVibrationValue<CRF, vibrationnames::CRF> {
    using FixedVibrationValue::FixedVibrationValue;
};
class DF final : public FixedVibrationValue<DF, vibrationnames::DF, vibrationnames::hertz> {
    using FixedVibrationValue::FixedVibrationValue;
};
class aren final : public FixedVibrationValue<aren, vibrationnames::aren> {
    using FixedVibrationValue::FixedVibrationValue;
};
class VDVR final : public FixedVibrationValue<VDVR, vibrationnames::VDVR> {
    using FixedVibrationValue::FixedVibrationValue;
};
class VDV final : public FixedVibrationValue<VDV, vibrationnames::VDV> {
    using FixedVibrationValue::FixedVibrationValue;
};
class msdv final : public FixedVibrationValue<msdv, vibrationnames::msdv> {
    using FixedVibrationValue::FixedVibrationValue;
};
class PeakVector final : public FixedVibrationValue<PeakVector, vibrationnames::PeakVector> {
    using FixedVibrationValue::FixedVibrationValue;
};
class awv final : public FixedVibrationValue<awv, vibrationnames::awv> {
    using FixedVibrationValue::FixedVibrationValue;
};

// Named by the result name alone, whatever the profile.
class A8 final : public FixedVibrationValue<A8, vibrationnames::A8> {
public:
    explicit A8(const Json& value = "?", GeneralPtr general = nullptr, int profile = -1);

protected:
    std::string construct_name() const override;
};

// Named by the result name alone, whatever the profile.
class CExp final : public FixedVibrationValue<CExp, vibrationnames::CExp> {
public:
    explicit CExp(const Json& value = "?", GeneralPtr general = nullptr, int profile = -1);

protected:
    std::string construct_name() const override;
};

// One band of a vibration spectrum: its value is always a list (one number
// per axis); a single number is wrapped into a list of one.
class SpectrumValueVibrations final : public CloneableValue<SpectrumValueVibrations, SpectrumValue> {
public:
    SpectrumValueVibrations(std::string label, const Json& value, std::string unit = "dB");
};

}  // namespace quorral
