// The read of a spectrum reply from an instrument's link and its labelling
// into the bands clients get.
// Input: a byte choosing the type, a byte choosing the kind of reading, a
// byte choosing the spectrum type, the settings reply, "\n", then the
// spectrum reply as the link delivers it (in 64-byte packets).
#include "Device/DeviceInfo.h"
#include "Device/ScriptedLink.h"
#include "Device/connectionHelper.h"
#include "Measurement/measurement.h"
#include "fuzzSupport.h"
#include "instrumentInputs.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorral;
    fuzz::quietLog();
    fuzz::Pieces input(data, size);
    static constexpr const char* spectrumTypes[] = {"1", "2", "3", "4", "6", "8", "15", "16", "18", "19", "102", "103"};
    const std::string type = fuzz::instrumentTypes[input.choice(fuzz::instrumentTypes.size())];
    const auto kind = static_cast<MeasurementType>(input.choice(3));
    const std::string spectrumType = spectrumTypes[input.choice(std::size(spectrumTypes))];
    const std::string general = input.upTo('\n');

    auto link = std::make_shared<test::ScriptedLink>();
    link->reply("#1,N?;", "#1,N12345;");
    link->packets("#3", test::inPackets(input.rest()));
    connectionHelper helper(link, nullptr, [](std::chrono::milliseconds) {});
    auto raw = helper.read_spectrum();
    if (!raw) return 0;

    auto info = std::make_shared<DeviceInfo>();
    info->type = type;
    MeasurementArgs args;
    args.deviceInfo = info;
    args.general = general;
    args.spectrumval = *raw;
    args.spectrumval.fft = size % 2 == 0;
    args.spectrumval.fftSeparation = 0.78125 * static_cast<double>(size % 7);
    args.spectrumtype = spectrumType;
    args.measurementType = kind;
    Measurement reading(std::move(args));
    reading.parse();
    try {
        (void)reading.get_spectrum().toJson().dump();
    } catch (const std::exception&) {
        // A spectrum the layout of its type cannot label is refused.
    }
    return 0;
}
