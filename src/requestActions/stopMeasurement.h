#pragma once
// "stopMeasurement": stops the measurement ("#1,S0;") of the instruments
// that "Params"."devices" names (every instrument when it names none).
// The reply carries no "Response".
#include "dispatch/Action.h"

namespace quorral {

class DownloadStepCalculator;

class stopMeasurementAction : public Action {
public:
    explicit stopMeasurementAction(DownloadStepCalculator* dsc = nullptr);

    void execute(Request& request, const ActionArgs& args) override;

    DownloadStepCalculator* const dsc;
};

}  // namespace quorral
