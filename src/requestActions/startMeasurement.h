#pragma once
// "startMeasurement": starts the measurement ("#1,S1;") of the instruments
// that "Params"."devices" names (every instrument when it names none).
// The reply carries no "Response".
#include "dispatch/Action.h"

namespace quorral {

class DownloadStepCalculator;

class startMeasurementAction : public Action {
public:
    explicit startMeasurementAction(DownloadStepCalculator* dsc = nullptr);

    void execute(Request& request, const ActionArgs& args) override;

    DownloadStepCalculator* const dsc;
};

}  // namespace quorral
