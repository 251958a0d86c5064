#pragma once
// The run shared by "startMeasurement" and "stopMeasurement".
#include <string>

namespace quorral {

class DownloadStepCalculator;
class Request;

// The error text of an instrument whose start or stop command could not be
// written: "Starting the measurement failed on device <serial>" or
// "Stopping the measurement failed on device <serial>".
std::string measurementSwitchFailedText(bool turnOn, const std::string& serial);

// Sends the start ("#1,S1;") or stop ("#1,S0;") command to each instrument
// that "Params"."devices" selects, in registry order, noting each one's
// interactive use first; members that are not instruments are passed over.
// An instrument whose command could not be written gets the error text
// above and the others are still switched. Disconnected and a "devices"
// value that cannot be searched end the run.
void switchMeasurement(Request& request, DownloadStepCalculator* dsc, bool turnOn);

}  // namespace quorral
