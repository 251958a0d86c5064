/*
 * Writes the weather data file in a fixed binary layout. The constructor creates the file and puts
 * both headers in place, so write() only has to append records, numbered by the count so far.
 * Numbers outside the fixed bytes and the JSON text go through convertFloat, which sets their
 * scale and width. Output passes through put(), which turns a stream failure into an exception.
 */
#include "Device/Meteo/MeteoFileWriter.h"

#include "common/json.h"
#include "common/dateTime.h"

#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace quorral {

const std::array<unsigned char, 32> MeteoFileWriter::ludvueHeader = {
    'L', 'u', 'd', 'v', 'u', 'e', 0x1A, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0,
    0,   0,   0x02, 0, 0,   0,   0,    0,    0,    0, 0, 0, 0, 0, 0, 0};

MeteoFileWriter::MeteoFileWriter(std::filesystem::path filename) : filename_(std::move(filename)) {
    f_.open(filename_, std::ios::binary | std::ios::trunc);
    if (!f_) throw std::system_error(errno, std::generic_category(), "cannot create " + filename_.string());
    add_head();
}

std::string MeteoFileWriter::jsonHeader(const std::string& filename, const std::string& dateTime) {
    Json record = Json::object();
    // The 30 bytes are a record without its leading 4-byte index; LoggerRecord below gives the
    // full 34. Both must change together with record().
    record["RecSize"] = 30;
    for (const char* flag : {"Temperature", "Pressure", "Humidity", "AvgWindSpeed", "WindDirection", "MaxWindSpeed",
                             "WindDirTotalPuffs", "RainFlag", "Dewpoint", "RainIntensity", "RainAccumulation",
                             "RainDuration"})
        record[flag] = true;
    Json meteo = Json::object();
    meteo["UnitType"] = 12345;
    meteo["UnitNumber"] = 5678;
    meteo["SoftwareVersion"] = "1.01a";
    meteo["DistributionN"] = 32;
    meteo["MeteoRecord"] = std::move(record);
    Json header = Json::object();
    header["Filename"] = filename;
    header["FileDateTime"] = dateTime;
    header["UnitType"] = 310;
    header["UnitSubtype"] = 1;
    header["UnitNumber"] = 1;
    header["SoftwareVersion"] = 1;
    header["FilesystemVersion"] = 101;
    header["MeasureStart"] = dateTime;
    header["LoggerStep"] = 1000;
    header["LoggerRecord"] = Json::object({{"RecSize", 34}, {"TimestampSec", true}});
    header["Meteo"] = std::move(meteo);
    return header.dump(-1, ' ', true);
}

void MeteoFileWriter::add_head() {
    put(std::string(ludvueHeader.begin(), ludvueHeader.end()));
    const std::string json = jsonHeader(filename_.filename().string(), formatDateTime(nowLocal(), "%Y-%m-%dT%H:%M:%S"));
    // The length counts the JSON bytes alone: 700 bytes are stored as BC 02 00 00.
    put(convertFloat(static_cast<double>(json.size()), 1, 4) + json);
    // Flushed so that a failure to write the headers already shows in the constructor; records are
    // not flushed one by one.
    f_.flush();
    if (!f_) throw std::system_error(errno, std::generic_category(), "cannot write " + filename_.string());
}

// With the defaults, 21.37 becomes 214 and is stored as D6 00, and -5.2 becomes -52, stored as CC
// FF. NaN and infinities give 0.
std::string MeteoFileWriter::convertFloat(double val, int res, int byteNum) {
    const double scaled = std::nearbyint(val * res);
    // A reading beyond any field's range is stored as 0 rather than as a
    // cut-off of an undefined conversion.
    const long long l = std::isfinite(scaled) && std::abs(scaled) < 9.2e18 ? static_cast<long long>(scaled) : 0;
    std::string bytes;
    for (int i = 0; i < byteNum; ++i) bytes += static_cast<char>((l >> (8 * i)) & 0xFF);
    return bytes;
}

// The widths add up to recordSize: 4 for the index, 12 for six readings, 4 zero bytes, 2 + 2 + 4
// for rain, 4 more zero bytes and 2 for the dew point. The order is part of the file format.
std::string MeteoFileWriter::record(const meteoData& data, std::uint32_t index) {
    std::string out = convertFloat(index, 1, 4);
    out += convertFloat(data.temp);
    out += convertFloat(data.pressure, 1);
    out += convertFloat(data.humidity);
    out += convertFloat(data.windSpeed);
    out += convertFloat(data.windDir, 1);
    out += convertFloat(data.windSpeed);
    out += std::string(4, '\0');
    out += convertFloat(data.rainFlag ? 1.0 : 0.0);
    out += convertFloat(data.rainIntensivity, 1000);
    out += convertFloat(data.rainAcc, 100, 4);
    out += convertFloat(0, 1, 4);
    out += convertFloat(data.dewPoint);
    return out;
}

void MeteoFileWriter::write(const meteoData& data) {
    if (!f_.is_open()) throw std::logic_error(filename_.string() + " was closed after its last record");
    put(record(data, static_cast<std::uint32_t>(count_)));
    // Indexes run from 0 to 40. The count rises only after a successful put, and the 41st record
    // closes the file, which makes the next call throw.
    if (++count_ >= maxRecords) f_.close();
}

void MeteoFileWriter::put(const std::string& bytes) {
    f_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f_) throw std::system_error(errno, std::generic_category(), "cannot write " + filename_.string());
}

}  // namespace quorral
