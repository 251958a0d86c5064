#pragma once
// The weather data file: 32 fixed bytes, the length of the JSON header
// (4 bytes, little-endian), the JSON header (compact, pure ASCII), then
// records of 34 bytes of scaled readings. A writer closes its file after
// the 41st record.
#include "Device/Meteo/MeteoParser.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorral {

class MeteoFileWriter {
public:
    static constexpr std::size_t recordSize = 34;
    static constexpr int maxRecords = 41;

    // Creates or truncates the file and writes both headers, which reach
    // the disk at once. Throws std::system_error when the file cannot be
    // created or written.
    explicit MeteoFileWriter(std::filesystem::path filename);

    // Appends one record. Throws std::logic_error once the file was closed
    // after its 41st record, std::system_error when writing fails.
    void write(const meteoData& data);

    // The JSON header for a file name and a local time "YYYY-MM-DDTHH:MM:SS".
    static std::string jsonHeader(const std::string& filename, const std::string& dateTime);
    // The record of one sentence with its index in the file.
    static std::string record(const meteoData& data, std::uint32_t index);
    // val * res rounded to the nearest integer (ties to even), as byteNum
    // little-endian two's-complement bytes (higher bits dropped).
    static std::string convertFloat(double val, int res = 10, int byteNum = 2);

    int count() const { return count_; }

    static const std::array<unsigned char, 32> ludvueHeader;

private:
    void add_head();
    void put(const std::string& bytes);

    std::filesystem::path filename_;
    std::ofstream f_;
    int count_ = 0;
};

}  // namespace quorral
