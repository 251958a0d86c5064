#pragma once
// The command sets of the models that ask or answer some queries
// differently from the generic command set. Each replaces only those
// operations and inherits everything else; the number in a class name is
// its model's type code.
#include "Device/connectionHelper.h"

namespace quorral {

// Spectrum query "#3;" in place of "#3,A?;" (whatever command is given).
class KV346ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;
    std::string className() const override { return "KV346ConnectionHelper"; }

protected:
    RawSpectrum readSpectrumWith(bool add_to_Log, int timeout, std::string_view command) override;
};

// Rolling times from "#S,BT,BU;".
class KV561ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;
    std::string className() const override { return "KV561ConnectionHelper"; }

protected:
    std::vector<long long> queryRollingTimes() override;
};

// Rolling times from "#7,LR;" (minutes marked "m"), live results with "h?",
// FFT flag and line separation asked of the instrument, vibration mode from
// "#1,Z?;", and setups stored as files on the setup disk.
class KV742ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;
    std::string className() const override { return "KV742ConnectionHelper"; }

protected:
    std::vector<long long> queryRollingTimes() override;
    std::string queryValues() override;
    bool querySpectrumFFT() override;
    double queryFFTSeparation() override;
    bool queryVibrationsMode() override;
    // Stores the whole setup file (header included) as <name>.KVT on the
    // setup disk and changes back to the working disk afterwards. True when
    // the upload step succeeded and the working folder was restored.
    bool uploadSetup(std::string_view setupBytes, bool overwrite) override;
};

// As the 742, with rolling times from "#S,QF,QG;".
class KV746ConnectionHelper : public KV742ConnectionHelper {
public:
    using KV742ConnectionHelper::KV742ConnectionHelper;
    std::string className() const override { return "KV746ConnectionHelper"; }

protected:
    std::vector<long long> queryRollingTimes() override;
};

// Always in vibration mode.
class KV342ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;
    std::string className() const override { return "KV342ConnectionHelper"; }

protected:
    bool queryVibrationsMode() override { return true; }
};

// Always in vibration mode; FFT flag from "#S,CC;", line separation from
// "#7,FR;"; only a blank marks a spectrum reply without a spectrum.
class KV624ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;
    std::string className() const override { return "KV624ConnectionHelper"; }

protected:
    bool queryVibrationsMode() override { return true; }
    double queryFFTSeparation() override;
    bool querySpectrumFFT() override;
    bool spectrumMarksNone(std::string_view data) override;
};

class KV627ConnectionHelper : public KV624ConnectionHelper {
public:
    using KV624ConnectionHelper::KV624ConnectionHelper;
    std::string className() const override { return "KV627ConnectionHelper"; }
};

// Rolling times from "#1,Xu?,Xt?;", live results with "o?,O?".
class KV458ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;
    std::string className() const override { return "KV458ConnectionHelper"; }

protected:
    std::vector<long long> queryRollingTimes() override;
    std::string queryValues() override;
};

// Rolling times from "#S,BU,BW;".
class KV738ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;
    std::string className() const override { return "KV738ConnectionHelper"; }

protected:
    std::vector<long long> queryRollingTimes() override;
};

// Rolling times fixed at 15 minutes and one hour for subtypes 1 and 3,
// otherwise from "#S,BU,BW;".
class KV735ConnectionHelper : public connectionHelper {
public:
    using connectionHelper::connectionHelper;
    std::string className() const override { return "KV735ConnectionHelper"; }

protected:
    std::vector<long long> queryRollingTimes() override;
};

}  // namespace quorral
