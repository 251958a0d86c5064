// The parse of an instrument's general-settings reply ("#1;") by the parser
// of its type. Input: a byte choosing the type, then the reply.
#include "Device/DeviceInfo.h"
#include "Measurement/measurement.h"
#include "fuzzSupport.h"
#include "instrumentInputs.h"

#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorral;
    fuzz::quietLog();
    fuzz::Pieces input(data, size);
    MeasurementContext context;
    context.deviceInfo->type = fuzz::instrumentTypes[input.choice(fuzz::instrumentTypes.size())];
    context.type = static_cast<MeasurementType>(input.choice(3));
    const auto settings = Measurement::settingsOf(input.rest(), context, {1, 60});
    (void)MeasurementParser::getDesiredUnit(context);
    (void)settings;
    return 0;
}
