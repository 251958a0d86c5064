// The weather station's byte stream: cut into lines and each line read as
// a sentence.
#include "Device/Meteo/MeteoLines.h"
#include "Device/Meteo/MeteoParser.h"
#include "fuzzSupport.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorral;
    fuzz::quietLog();
    fuzz::Pieces input(data, size);
    // The stream arrives in reads of any size; the first byte sets it.
    const std::size_t piece = 1 + input.byte();
    const std::string stream = input.rest();
    MeteoLines lines(256);
    MeteoParser parser;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        for (const auto& line : lines.feed(std::string_view(stream).substr(at, piece))) {
            try {
                for (const auto& value : parser.parse(line)) (void)value->name();
                if (const auto fields = MeteoParser::fields(line)) (void)fields->text();
            } catch (const MeteoConversionError&) {
            }
        }
    }
    return 0;
}
