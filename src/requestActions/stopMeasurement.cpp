/*
 * Asks for a token on the access point and leaves the work to switchMeasurement, whose last
 * argument, false here, means stop.
 */
#include "requestActions/stopMeasurement.h"

#include "requestActions/measurementSwitch.h"

namespace quorral {

stopMeasurementAction::stopMeasurementAction(DownloadStepCalculator* dsc)
    : Action("requestActions.stopMeasurement.stopMeasurementAction"), dsc(dsc) {
    name = "stopMeasurement";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void stopMeasurementAction::execute(Request& request, const ActionArgs&) { switchMeasurement(request, dsc, false); }

}  // namespace quorral
