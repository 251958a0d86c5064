/*
 * Copies one instrument's setup to others within a single run. The source is read completely
 * before a target is touched, and the same setup file then serves each target. `step` and `target`
 * are declared outside the try block so that the last handler can tell where an exception struck
 * and choose the client's text. A refusal returned as text leaves the run going, while an
 * exception ends it with the remaining targets untouched.
 */
#include "requestActions/copySetup.h"

#include "Device/Device.h"
#include "Device/DeviceCommunication.h"
#include "dispatch/Request.h"
#include "logger.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/setupActions.h"
#include "common/requestException.h"
#include "setupFile.h"
#include "common/truthy.h"
#include "requestActions/checkedParameter.h"

#include <algorithm>
#include <optional>

namespace quorral {

namespace {

constexpr const char* sourceFailedText = "Getting source setup failed";

// Whether some element of the list `targets` names none of the instruments.
bool namesAMissingInstrument(const Json& targets, const std::vector<std::shared_ptr<Device>>& instruments) {
    // Uses the same namesMember test as the source search, here once for each pair of target and
    // instrument.
    return std::any_of(targets.begin(), targets.end(), [&](const Json& target) {
        return std::none_of(instruments.begin(), instruments.end(),
                            [&](const auto& instrument) { return namesMember(*instrument, target); });
    });
}

}  // namespace

copySetupAction::copySetupAction(DownloadStepCalculator* dsc)
    : Action("requestActions.copySetup.copySetupAction"), dsc(dsc) {
    name = "copySetup";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void copySetupAction::execute(Request& request, const ActionArgs&) {
    // What the run is doing, for the text of a failure that ends it.
    enum class Step { checking, readingSource, choosingTargets, writingTarget } step = Step::checking;
    std::string target;
    try {
        logger().warning("handling copy Setup");
        const Json source = checkedParameter(request, "sourceDevice", ParameterKind::serial);
        const Json targets = checkedParameter(request, "targetDevices", ParameterKind::serialList);
        const bool overwrite = truthy(commandParameter(request, "overwrite"));
        // An empty list counts as none, so [] gets this error just as an absent member does.
        if (!truthy(targets)) {
            request.addError("The \"targetDevices\" parameter is missing");
            return;
        }
        if (!truthy(source)) {
            request.addError(std::string(deviceParameterMissingText));
            return;
        }

        step = Step::readingSource;
        std::optional<setupFile> setup;
        for (const auto& instrument : devices_manager().kvDevices()) {
            if (!namesMember(*instrument, source)) continue;
            noteInteractiveUse(dsc, instrument->serial());
            // No data (a failed read) is refused by the setup file.
            setup.emplace(instrument->connection()->downloadSetup());
        }
        // Two cases meet here: no instrument matched and the optional stayed empty, or the setup
        // file holds nothing usable. The optional has to be tested first, because an empty one
        // must not be dereferenced.
        if (!setup || !*setup) {
            logger().error(sourceFailedText);
            request.addError(sourceFailedText);
            return;
        }

        step = Step::choosingTargets;
        // The list is taken once and kept, so that the loop and the search for missing targets
        // below judge the same set of instruments, even if one connects or leaves during the
        // writes.
        const auto instruments = devices_manager().kvDevices();
        for (const auto& instrument : instruments) {
            if (!listNamesMember(*instrument, targets)) continue;
            // Judged for each target by itself: with A, B and C named and B incompatible, A and C
            // are still written and the reply gets one error.
            if (!instrument->checkSetupCompatibility(setup->content())) {
                request.addError(std::string(setupNotCompatibleText));
                continue;
            }
            noteInteractiveUse(dsc, instrument->serial());
            step = Step::writingTarget;
            // The serial is noted before the write so that the handler can name the instrument if
            // the write throws. Afterwards `step` goes back, so that an exception while looking at
            // the next instrument is not reported as a failed write to this one.
            target = instrument->serial();
            if (auto failure = writeAndLoadSetup(*instrument, *setup, overwrite)) request.addError(std::move(*failure));
            step = Step::choosingTargets;
        }
        if (namesAMissingInstrument(targets, instruments)) request.addError(std::string(deviceNotFoundText));
    } catch (const requestException&) {
        throw;  // a text for the client
    } catch (const std::exception& e) {
        logger().error("copy setup error " + std::string(e.what()));
        if (step == Step::readingSource) request.addError(sourceFailedText);
        if (step == Step::writingTarget) request.addError(setupWriteFailedText(target));
    }
}

}  // namespace quorral
