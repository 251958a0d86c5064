/*
 * Asks for a token on the access point and leaves the work to switchMeasurement, whose last
 * argument, true here, means start.
 */
#include "requestActions/startMeasurement.h"

#include "requestActions/measurementSwitch.h"

namespace quorral {

startMeasurementAction::startMeasurementAction(DownloadStepCalculator* dsc)
    : Action("requestActions.startMeasurement.startMeasurementAction"), dsc(dsc) {
    name = "startMeasurement";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void startMeasurementAction::execute(Request& request, const ActionArgs&) { switchMeasurement(request, dsc, true); }

}  // namespace quorral
