/*
 * Carries out the text dialogue with an instrument: it builds commands that start with "#" and end
 * with ";", sends them over the link and cuts the wanted fields out of the replies. Single
 * questions go through query, while exchanges of several writes and reads run inside inTransaction
 * so that their steps stay together. The guarded wrapper turns a failure inside a step into a
 * missing value or false, so callers here test the result before they build on it. The constructor
 * already asks for the serial, so the link has to be usable before the object exists. Bulk reads
 * take a byte count from the head of the reply, collect packets until it is reached and switch the
 * traffic log off meanwhile in two of the block reads.
 */
#include "Device/connectionHelper.h"

#include "Device/libusbError.h"
#include "Device/serialWait.h"

#include "common/exitFlag.h"

#include "common/jsonText.h"
#include "logger.h"
#include "common/numberText.h"
#include "setupFile.h"

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include "common/wholeNumber.h"

namespace quorral {

namespace {

using namespace std::chrono_literals;

// The reply from character `from` up to, not including, its last character
// (the closing ";"); empty when the reply is too short.
std::string inner(std::string_view reply, std::size_t from) {
    // The test also keeps the unsigned subtraction below from wrapping. "#1,N4711;" with from 4
    // gives "4711", while "#1,N;" has five characters, which is not more than 4 + 1, and gives an
    // empty text.
    if (reply.size() <= from + 1) return {};
    return std::string(reply.substr(from, reply.size() - 1 - from));
}

// Keeps empty fields and returns at least one field even for empty text, so front() on the result
// is valid. "a,,b" gives "a", "" and "b".
std::vector<std::string> splitAt(std::string_view text, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        fields.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return fields;
        start = end + 1;
    }
}

// Drops the last character when it is a ";" and leaves other text whole, unlike inner, which cuts
// the last character whatever it is.
std::string withoutClosing(std::string_view reply) {
    if (!reply.empty() && reply.back() == ';') reply.remove_suffix(1);
    return std::string(reply);
}

// Rejects text that the UTF-8 conversion would change, so a damaged reply is reported as a failure
// and is not compared or used in an altered form.
std::string requireUtf8(std::string text) {
    if (toValidUtf8(text) != text) throw std::runtime_error("reply is not valid UTF-8");
    return text;
}

std::string levelsText(const std::vector<double>& levels) {
    std::string out = "[";
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (i > 0) out += ", ";
        appendFloatText(out, levels[i]);
    }
    return out + "]";
}

// Tells a silent instrument from other USB failures. _download_part ends its block on the first
// and passes the others on.
bool isReadTimeout(const UsbError& e) { return e.code() == LIBUSB_ERROR_TIMEOUT; }

// Turns the traffic log off for the length of a bulk read.
class TrafficLogOff {
public:
    // The switch is held by reference and must outlive this object; the callers pass the one their
    // logCondition member owns. As the destructor turns the log on again, this also happens when a
    // read throws.
    explicit TrafficLogOff(LogEnabler& condition) : condition_(condition) { condition_.disable(); }
    ~TrafficLogOff() { condition_.enable(); }
    // A copy would turn the log on again at its own end, while the first object still counts on it
    // being off.
    TrafficLogOff(const TrafficLogOff&) = delete;
    TrafficLogOff& operator=(const TrafficLogOff&) = delete;

private:
    LogEnabler& condition_;
};

// Guards the locator shared by the command sets. Hold it while using the reference that
// defaultLocator returns.
std::mutex defaultLocatorMutex;
FolderLocator& defaultLocator() {
    // Built on first use, so a locator can be set during program start without depending on the
    // order in which static objects are made.
    static FolderLocator locator;
    return locator;
}

constexpr const char* liveValuesCommand = "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;";
constexpr const char* averagedValuesCommand = "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;";

// The result codes of the generic vibration map, in the map's order. The
// command set's type is always empty, so every model asks for these.
constexpr const char* vibrationCodes[] = {"R", "P", "M", "Q", "O"};

}  // namespace

// ---- Free helpers ---------------------------------------------------------

const std::string& DiskLocation::disk() const {
    // texts is empty when the reply had fewer than three fields: "#D,!;" splits into "#D" and "!",
    // which leaves nothing to take as the disk number.
    if (texts.empty()) throw std::out_of_range("the disk reply names no disk number");
    return texts[0];
}

const std::string& DiskLocation::folder() const {
    // Needs a reply of four fields or more, such as "#D,d,0,2048;", where the folder is "2048".
    if (texts.size() < 2) throw std::out_of_range("the disk reply names no folder address");
    return texts[1];
}

std::string DiskLocation::text() const {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += "'" + texts[i] + "'";
    }
    return out + "]";
}

// Call this before putting outside text into a command. ";" closes a command, "," separates its
// fields and "#" opens one, so a name such as "A,B" would shift the fields behind it. An empty
// value passes, as do bytes from 0x80 up.
void requireCommandValue(std::string_view what, std::string_view value) {
    for (const char c : value) {
        // Where char is signed, a byte from 0x80 up would be negative and would be taken for a
        // control character in the comparison below.
        const auto byte = static_cast<unsigned char>(c);
        if (c == ';' || c == ',' || c == '#') {
            throw std::invalid_argument(std::string(what) + " '" + std::string(value) + "' contains '" + c +
                                        "', which is not allowed in an instrument command");
        }
        if (byte < 0x20 || byte == 0x7f) {
            throw std::invalid_argument(std::string(what) +
                                        " contains a control character, which is not allowed in an instrument command");
        }
    }
}

std::string downloadSpeedText(std::string_view name, std::size_t size, double seconds) {
    // A time of zero gives the rate 0 instead of a division by zero, and so does a negative one,
    // which can occur when the system clock is set back during the download. 2048 bytes in 0.5 s
    // give 4.00 KB/s.
    const double rate = seconds > 0 ? static_cast<double>(size) / 1024.0 / seconds : 0.0;
    // Holds just the numeric part; the name is joined as a string, so its length cannot cut the
    // text short.
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, " bytes in %.2f s (%.2f KB/s)", seconds, rate);
    return std::string(name) + " downloaded " + std::to_string(size) + numbers;
}

LogEnablerPtr sharedLogEnabler() {
    // Created once, on the first call. Command sets made without their own switch share it, so
    // turning the traffic log off for one of them turns it off for the others too.
    static const LogEnablerPtr shared = std::make_shared<LogEnabler>();
    return shared;
}

// ---- Frame ------------------------------------------------------------------

connectionHelper::connectionHelper(std::shared_ptr<ConnectionInterface> connectionInterface_,
                                   LogEnablerPtr logController, Pause pause)
    : connectionInterface(std::move(connectionInterface_)),
      logCondition(logController ? std::move(logController) : sharedLogEnabler()),
      _type(),
      pause_(std::move(pause)),
      serial(get_serial()) {}

void connectionHelper::logGuardFailure(std::string_view name, std::string_view text) {
    logger().error("Exception in method '" + std::string(name) + "': " + std::string(text));
}

std::string connectionHelper::query(std::string_view command, int timeout) {
    return link().read_singleStr(command, true, timeout);
}

bool connectionHelper::clear_queue() {
    // The step has no result of its own, so the returned bool says whether it ran to its end.
    return guarded("clear_queue", [&] { link().clear_queue(); });
}

bool connectionHelper::set_measurement_active(bool turn_on) {
    return guarded("set_measurement_active", [&] {
        // Both sends sit in one transaction, so no other transaction on the link comes between
        // them. No reply is read: true means that the two writes went through, not that the
        // instrument has changed its state.
        inTransaction([&] {
            const std::string_view command = turn_on ? "#1,S1;" : "#1,S0;";
            link().write(command, link().defaultTimeout());
            link().write(command, link().defaultTimeout());
        });
    });
}

// Called from the constructor to fill the serial member. When the read fails, serial stays without
// a value, which is why later uses write serial.value_or("").
std::optional<std::string> connectionHelper::get_serial() {
    return guarded("get_serial", [&] { return readSerial(); });
}

// Asks once a second until the instrument names its serial. "#1,N4711;" ends the loop with "4711";
// "#1,N?;" leaves "?" as the candidate, which means not yet known, and leads to another round. The
// loop has no count of its own: besides a serial, an exception from the two checks or from the
// exchange ends it.
std::optional<std::string> connectionHelper::readSerial() {
    for (;;) {
        // The program is ending: an instrument that has not given its
        // serial by now is given up like one that has gone.
        if (exitRequested()) throw Disconnected();
        // An instrument being identified has a bounded time to give it.
        SerialWait::check();
        const std::string reply = query("#1,N?;");
        if (reply.starts_with("#1,N")) {
            std::string candidate = inner(reply, 4);
            if (candidate != "?") return candidate;
        } else {
            // A reply with another beginning is taken for a leftover of an earlier exchange.
            // Without clearing it, the following questions could keep receiving answers that
            // belong to older ones. A failed clearing is not acted on, since the next round asks
            // again anyway.
            clear_queue();
        }
        pause(1s);
    }
}

// ---- Status, identity and result queries ------------------------------------

std::optional<long long> connectionHelper::getMemorySize() {
    // The replies to "#7" questions carry a comma after the two-letter code, so the value starts
    // at character 6: "#7,NS,8192;" gives 8192. Those to "#1" questions have the value straight
    // after one letter, hence the 4 in getFirmware, where "#1,W1.10;" gives "1.10".
    return guarded("getMemorySize", [&] { return parseInteger(inner(query("#7,NS;"), 6)); });
}

std::optional<std::string> connectionHelper::getFirmware() {
    return guarded("getFirmware", [&] { return inner(query("#1,W?;"), 4); });
}

std::optional<std::string> connectionHelper::getDeviceName() {
    return guarded("getDeviceName", [&] { return inner(query("#7,UN;"), 6); });
}

std::optional<long long> connectionHelper::getFreeMemory() {
    return guarded("getFreeMemory", [&] { return parseInteger(inner(query("#7,NF;"), 6)); });
}

std::optional<long long> connectionHelper::getBattery() {
    // Takes the first of the values behind the head: "#7,BS,80,1;" becomes "80,1" and then 80.
    return guarded("getBattery", [&] { return parseInteger(splitAt(inner(query("#7,BS;"), 6), ',').front()); });
}

std::optional<std::string> connectionHelper::getIntegrationPeriod() {
    return guarded("getIntegrationPeriod", [&] { return inner(query("#1,D?;"), 4); });
}

std::optional<std::string> connectionHelper::getSpectrumType() {
    return guarded("getSpectrumType", [&] { return inner(query("#1,M?;"), 4); });
}

std::optional<std::string> connectionHelper::get_status() {
    return guarded("get_status", [&] {
        const std::string reply = query("#1,S?;");
        // Protects the index below, which would wrap for a reply of one character or none.
        if (reply.size() < 2) throw std::out_of_range("status reply too short");
        // An unanswered question, "#1,S?;", counts as status "0". With "#1,S1;" the result is "1".
        if (reply[reply.size() - 2] == '?') return std::string("0");
        return inner(reply, 4);
    });
}

std::optional<std::string> connectionHelper::getValues() {
    return guarded("getValues", [&] { return queryValues(); });
}

std::string connectionHelper::queryValues() { return query(liveValuesCommand); }

std::optional<std::string> connectionHelper::getAveragedValues() {
    return guarded("getAveragedValues", [&] { return query(averagedValuesCommand); });
}

std::optional<std::string> connectionHelper::getGeneralValues() {
    return guarded("getGeneralValues", [&] { return query("#1;"); });
}

// Shared by the two disk questions; name is the public method to mention when the step fails.
std::optional<DiskLocation> connectionHelper::diskQuery(std::string_view name, std::string_view command) {
    return guarded(name, [&] {
        // Fields 2 and 3: the disk number and the root folder. The reply's
        // closing ";" is not part of the last field.
        const auto fields = splitAt(withoutClosing(query(command)), ',');
        DiskLocation location;
        // Stores at most two texts, so "#D,d,0,2048;" gives "0" and "2048". A shorter reply is not
        // a failure here: it gives a location with fewer texts, and disk() or folder() throws once
        // the missing one is asked for.
        for (std::size_t i = 2; i < fields.size() && i < 4; ++i) location.texts.push_back(fields[i]);
        return location;
    });
}

std::optional<DiskLocation> connectionHelper::getWorkingDisk() { return diskQuery("getWorkingDisk", "#D,d,?;"); }

std::optional<DiskLocation> connectionHelper::getSetupDisk() { return diskQuery("getSetupDisk", "#D,s,?;"); }

std::optional<DateTime> connectionHelper::getDeviceTime() {
    return guarded("getDeviceTime", [&] {
        const auto fields = splitAt(query("#7,RT;"), ',');
        // hour, minute, second, day, month, year; the year closes the reply.
        std::vector<std::string> kept(fields.begin() + std::min<std::size_t>(2, fields.size()),
                                      fields.begin() + std::min<std::size_t>(8, fields.size()));
        // The fields kept are numbers 2 to 7, and the last of them must close the reply. If
        // further fields follow, field 7 lacks its ";" and the reply is refused here; if fields
        // are missing, the last one may still end in ";" and the test for six below catches it.
        if (kept.empty() || !kept.back().ends_with(';')) {
            throw std::runtime_error("clock reply has an unexpected number of fields");
        }
        kept.back().pop_back();
        // Must come before the numbers are used, because n[5] is read without a further check.
        if (kept.size() < 6) throw std::runtime_error("clock reply has fewer than six numbers");
        std::vector<int> n;
        for (const auto& text : kept) n.push_back(static_cast<int>(parseInteger(text)));
        DateTime time;
        time.year = n[5];
        time.month = n[4];
        time.day = n[3];
        time.hour = n[0];
        time.minute = n[1];
        time.second = n[2];
        // The fields are known to be numbers by now, but not to be in range; a month of 13 is
        // stopped here.
        if (!isValidDateTime(time)) throw std::runtime_error("clock reply is not a valid date and time");
        return time;
    });
}

std::optional<std::string> connectionHelper::readVibrations() {
    return guarded("readVibrations", [&]() -> std::optional<std::string> {
        // An unknown mode, left by a failed question, is treated like a wrong mode. A missing
        // result therefore means either that the instrument is not in vibration mode or that an
        // exchange failed.
        if (!isInVibrationsMode().value_or(false)) return std::nullopt;
        std::string command = "#2,";
        // Builds "#2,R,P,M,Q,O,?;" from the table; the order of the table is the order of the
        // codes in the command.
        for (const char* code : vibrationCodes) command += std::string(code) + ",";
        command += "?;";
        return query(command);
    });
}

std::optional<bool> connectionHelper::isInVibrationsMode() {
    return guarded("isInVibrationsMode", [&] { return queryVibrationsMode(); });
}

std::optional<std::vector<long long>> connectionHelper::get_rolling_times() {
    return guarded("get_rolling_times", [&] { return queryRollingTimes(); });
}

// ---- Spectrum ---------------------------------------------------------------

std::optional<bool> connectionHelper::isSpectrumInResponse(std::string_view data) {
    return guarded("isSpectrumInResponse", [&] { return spectrumMarksNone(data); });
}

// Looks at the byte behind the "#3;" opening. A space or a zero byte there says that no spectrum
// follows. Throws on fewer than four bytes, which isSpectrumInResponse turns into a missing
// answer.
bool connectionHelper::spectrumMarksNone(std::string_view data) {
    if (data.size() < 4) throw std::out_of_range("spectrum reply too short for its no-spectrum mark");
    return data[3] == 0x20 || data[3] == 0x00;
}

std::optional<RawSpectrum> connectionHelper::read_spectrum(bool add_to_Log, int timeout, std::string_view command) {
    return guarded("read_spectrum", [&] { return readSpectrumWith(add_to_Log, timeout, command); });
}

RawSpectrum connectionHelper::readSpectrumWith(bool add_to_Log, int timeout, std::string_view command) {
    auto levels = _read_spectrum(add_to_Log, timeout, command);
    // A missing value means that the read failed. An empty list is a value and passes, so an
    // instrument without a spectrum gives a RawSpectrum with no levels. The separation and the FFT
    // flag are asked afterwards, outside the transaction of the read, and a failure of either
    // leaves that entry empty without losing the levels.
    if (!levels) throw std::runtime_error("the spectrum read gave no levels");
    // Braced initialisation asks the separation before the FFT flag.
    return RawSpectrum{std::move(*levels), getFFTSeparation(), isSpectrumFFT()};
}

std::optional<bool> connectionHelper::isSpectrumFFT() {
    return guarded("isSpectrumFFT", [&] { return querySpectrumFFT(); });
}

std::optional<double> connectionHelper::getFFTSeparation() {
    return guarded("getFFTSeparation", [&] { return queryFFTSeparation(); });
}

std::optional<std::vector<double>> connectionHelper::_read_spectrum(bool add_to_Log, int timeout,
                                                                    std::string_view command) {
    return guarded("_read_spectrum", [&] {
        return inTransaction([&] {
            std::vector<double> levels;
            link().write(command, timeout, add_to_Log);
            Bytes buffer = link().read(timeout);
            // A reply of another kind gives an empty list, not a failure, just as a missing
            // spectrum does; unlike that case it writes no warning.
            if (!buffer.starts_with("#3;")) return levels;
            // When the reply is too short to hold the mark, the answer is missing and counts as
            // false here. The size test below then throws, so the short reply still ends as a
            // failure.
            if (isSpectrumInResponse(buffer).value_or(false)) {
                logger().warning("no spectrum");
                return levels;
            }
            if (buffer.size() < 6) throw std::out_of_range("spectrum reply too short for its byte count");
            const auto low = static_cast<unsigned char>(buffer[4]);
            const auto high = static_cast<unsigned char>(buffer[5]);
            logger().info(LogType{"readWrite"},
                          "data[4]: " + std::to_string(low) + ", data[5]: " + std::to_string(high));
            // Bytes 4 and 5 hold the byte count, low byte first, and the levels start at byte 6.
            // With low 44 and high 1 the count is 44 + 256 = 300, so the whole reply has 306 bytes
            // and carries 150 levels.
            const std::size_t expected = low + 256u * high + 6u;
            while (buffer.size() < expected) buffer += readAnnounced(100);
            // The loop above stops at or beyond the expected size, so this catches a last packet
            // that brought more than was announced.
            requireAnnouncedLength("spectrum", buffer.size(), static_cast<long long>(expected));
            // The loop below reads two bytes at a time; with an odd count its last step would
            // reach past the end of the buffer.
            if ((buffer.size() - 6) % 2 != 0) throw std::runtime_error("spectrum reply has an odd byte count");
            for (std::size_t i = 6; i < buffer.size(); i += 2) {
                // Joins two bytes, low first, into a signed 16-bit number of hundredths. 0x2C 0x01
                // is 300 and gives 3.00; 0x9C 0xFF is -100 and gives -1.00. Without the unsigned
                // char casts, bytes from 0x80 up could spread their sign over the high byte.
                const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(
                    static_cast<unsigned char>(buffer[i]) | (static_cast<unsigned char>(buffer[i + 1]) << 8)));
                levels.push_back(value / 100.0);
            }
            if (add_to_Log) logger().info(LogType{"readWrite"}, "spectrum: " + levelsText(levels));
            return levels;
        });
    });
}

// ---- Setups -----------------------------------------------------------------

std::optional<Bytes> connectionHelper::loadSetup() {
    return guarded("loadSetup", [&] {
        // The length and the image come from two commands that belong together, so both are sent
        // in one transaction.
        return inTransaction([&] {
            link().write("#4,4,?;", link().defaultTimeout());
            // "#4,4,<length>;": the length of the image that follows a 9-byte head.
            const Bytes reply = link().read(3000);
            std::string_view announced = reply;
            // Cuts the closing ";" so that the length is a plain number. The test for empty is
            // needed because remove_suffix on an empty view is undefined.
            if (!announced.empty()) announced.remove_suffix(1);
            const auto fields = splitAt(announced, ',');
            if (fields.size() < 3) throw std::out_of_range("setup length missing in the reply");
            // The total to collect includes the 9-byte head: "#4,4,1000;" asks for 1009 bytes.
            // downloadSetup relies on this head still being there.
            const long long wanted = parseInteger(fields[2]) + 9;
            link().write("#4,4;", link().defaultTimeout());
            Bytes buffer;
            while (static_cast<long long>(buffer.size()) < wanted) {
                const Bytes chunk = link().read(3000);
                // An empty read before the total is reached makes the whole read fail; a short
                // image is not handed on.
                if (chunk.empty()) throw std::runtime_error("Download setup fail");
                buffer += chunk;
            }
            return buffer;
        });
    });
}

std::optional<Bytes> connectionHelper::downloadSetup() {
    return guarded("downloadSetup", [&] {
        const auto raw = loadSetup();
        if (!raw) throw std::runtime_error("the setup read gave no value");
        // Replaces the 9-byte head of the reply with the header of a setup file. The minimum keeps
        // substr from throwing on a shorter image, which then gives the header alone.
        return std::string(setupFileHeader()) + raw->substr(std::min<std::size_t>(9, raw->size()));
    });
}

std::optional<Bytes> connectionHelper::prepareSetupBytes(std::string_view setupBytes) {
    return guarded("prepareSetupBytes", [&] {
        const std::size_t n = setupBytes.size();
        if (n % 2 == 0) return Bytes(setupBytes);
        // An even length has returned by now, so this stops lengths 1 and 3, for which n - 4 would
        // wrap.
        if (n < 4) throw std::length_error("setup too short to bring to even length");
        // Brings an odd length to an even one by removing or adding one space before the closing
        // bytes. With 101 bytes and a space at index 97, 97 bytes are kept and 3 added, which
        // makes 100; without that space, 98 are kept and 4 added, which makes 102. The lengths
        // given to Bytes are needed because the texts contain a zero byte, at which a plain C
        // string would end.
        if (setupBytes[n - 4] == 0x20) return Bytes(setupBytes.substr(0, n - 4)) + Bytes("\x00\xff\xff", 3);
        return Bytes(setupBytes.substr(0, n - 3)) + Bytes("\x20\x00\xff\xff", 4);
    });
}

// False covers a refusal by the instrument as well as a failure on the way to it.
bool connectionHelper::writeSetup(std::string_view setupBytes, bool overwrite) {
    return guarded("writeSetup", [&] { return uploadSetup(setupBytes, overwrite); }).value_or(false);
}

bool connectionHelper::uploadSetup(std::string_view setupBytes, bool overwrite) {
    // Keep this value until the upload has ended, since image is a view into it. The 32 bytes
    // taken off its front are an even number, so the image keeps the even length made here.
    const auto prepared = prepareSetupBytes(setupBytes);
    if (!prepared) throw std::runtime_error("the setup could not be brought to even length");
    // The instrument takes the image without the file header.
    const std::string_view image = std::string_view(*prepared).substr(std::min<std::size_t>(32, prepared->size()));
    logger().info("writing setup");
    // The "4" stands for overwriting and the "2" for not doing so. An image of 1000 bytes with
    // overwrite gives "#9,4,1000,"; the last comma stays open because the image bytes follow it
    // directly.
    const std::string command = std::string("#9,") + (overwrite ? "4" : "2") + "," + std::to_string(image.size()) + ",";
    return _writeSetup(image, command);
}

bool connectionHelper::_writeSetup(std::string_view setupBytes, std::string_view setupCommand) {
    return guarded("_writeSetup", [&] {
        return inTransaction([&] {
            // Command and image go out in one write. The count inside setupCommand has to match
            // the size of setupBytes; this method does not compare them.
            const Bytes data = std::string(setupCommand) + std::string(setupBytes);
            // Declared outside the try block so that the handler can log what the instrument said,
            // if a reply had arrived before the failure.
            std::optional<std::string> reply;
            try {
                // The image is much longer than an ordinary command, so the write gets three times
                // the default time-out. The false keeps it out of the traffic log.
                link().write(data, 3 * link().defaultTimeout(), false);
                reply = link().read(20000);
                logger().warning("Uploaded " + std::to_string(data.size()) + " bytes of setup");
                logger().warning("write setup response: ", *reply);
                // "?" before the closing ";" is the instrument's refusal.
                if (reply->ends_with("?;")) throw std::runtime_error("the instrument refused the setup");
                return true;
            } catch (const std::exception& e) {
                // The failure is logged here and not passed to the outer guard, because here the
                // command, the size and the reply are still at hand.
                logger().error("Error writing setup for device ", className() + " " + serial.value_or(""),
                               " command: ", setupCommand, "len bytes: ", data.size());
                logger().error(e.what());
                if (reply) logger().error(*reply);
                return false;
            }
        });
    }).value_or(false);
}

bool connectionHelper::applySetup(std::string_view setupName) {
    return guarded("applySetup", [&] {
        // Checked before anything is sent, since the name becomes a field of the command.
        requireCommandValue("setup name", setupName);
        const std::string reply = query("#7,LS," + std::string(setupName) + ";", 20000);
        // Throwing makes the guard return false, so a refused load and a failed exchange look the
        // same to the caller and differ in the log text.
        if (reply.ends_with("?;")) throw std::runtime_error("the instrument refused to load the setup");
    });
}

// ---- File system ------------------------------------------------------------

std::optional<bool> connectionHelper::changeWorkingFolder(std::string_view folderAddress, long long diskAddress) {
    // Has three outcomes: true when the instrument confirms with "#D,d;", false when it refuses
    // with "#D,d,?;", and no value for another reply or a failed exchange. Test for a value before
    // reading the bool.
    return guarded("changeWorkingFolder", [&] {
        requireCommandValue("folder address", folderAddress);
        const std::string reply =
            query("#D,d," + std::to_string(diskAddress) + "," + std::string(folderAddress) + ";");
        if (reply == "#D,d;") return true;
        if (reply == "#D,d,?;") return false;
        throw std::runtime_error("unexpected response");
    });
}

std::optional<bool> connectionHelper::changeWorkingFolder(long long folderAddress, long long diskAddress) {
    return changeWorkingFolder(std::to_string(folderAddress), diskAddress);
}

void connectionHelper::setDefaultFolderLocator(FolderLocator locator) {
    // The lock keeps deleteFile from copying the shared locator while it is being replaced.
    std::lock_guard lock(defaultLocatorMutex);
    defaultLocator() = std::move(locator);
}

// This object's own locator goes before the shared one in deleteFile. Setting an empty one brings
// the shared one back into use.
void connectionHelper::setFolderLocator(FolderLocator locator) { folderLocator_ = std::move(locator); }

std::optional<bool> connectionHelper::deleteFile(std::string_view path) {
    return guarded("deleteFile", [&] {
        const auto slash = path.rfind('/');
        // Takes the part behind the last slash: "A/B/X.WAV" gives "X.WAV", and a path without a
        // slash is used whole. The delete command names just the file, so the instrument must
        // first be moved to its folder.
        const std::string fileName(slash == std::string_view::npos ? path : path.substr(slash + 1));
        requireCommandValue("file name", fileName);

        // Works on a copy, so the mutex is free again before the locator runs. The locator talks
        // to the instrument at its own pace and would otherwise block setDefaultFolderLocator.
        FolderLocator locator = folderLocator_;
        if (!locator) {
            std::lock_guard lock(defaultLocatorMutex);
            locator = defaultLocator();
        }
        if (!locator) throw std::logic_error("no folder locator to find the file's folder");

        const auto working = getWorkingDisk();
        if (!working) throw std::runtime_error("the working disk is unknown");
        // Remembers the folder to return to. It has to be read before the locator runs, because
        // the locator is handed this command set and could change the working folder.
        const std::string start = working->folder();
        requireCommandValue("folder address", start);
        // Asks once more and gives the instrument a second when it answers "#D,!;"; other replies
        // are not examined.
        if (query("#D,d,?;") == "#D,!;") pause(1s);

        // Runs before the transaction is opened, so that the locator can make its own exchanges
        // through this object.
        const auto folder = locator(*this, parseInteger(start), serial.value_or(""), std::string(path));
        std::string target;
        if (folder) {
            target = std::to_string(*folder);
        } else {
            // Without a folder from the locator, the file is looked for in the working folder as
            // it is now, read again and not taken from start.
            const auto again = getWorkingDisk();
            if (!again) throw std::runtime_error("the working disk is unknown");
            target = again->folder();
            requireCommandValue("folder address", target);
        }
        return inTransaction([&] { return deleteInFolder(target, start, fileName); });
    });
}

// Inside the transaction of deleteFile: change to the target folder, delete,
// and return to the starting folder however the first two steps end.
bool connectionHelper::deleteInFolder(const std::string& target, const std::string& start,
                                      const std::string& fileName) {
    // Not guarded, so a failure reaches the handler below and the return to the starting folder
    // still takes place.
    const auto exchange = [&](const std::string& command) {
        link().write(command, 5000);
        return requireUtf8(link().read(5000));
    };
    bool deleted = false;
    std::exception_ptr failure;
    try {
        const std::string changed = exchange("#D,d,0," + target + ";");
        // The delete is sent after a confirmed change of folder and not otherwise; after a refusal
        // it would act on a file of the same name in the wrong folder. A refused change or a
        // refused delete leaves deleted at false.
        if (changed == "#D,d;") {
            const std::string reply = exchange("#D,e," + fileName + ";");
            if (reply == "#D,e;") {
                deleted = true;
            } else if (reply != "#D,e,?;") {
                throw std::runtime_error("unexpected response");
            }
        } else if (changed != "#D,d,?;") {
            throw std::runtime_error("unexpected response");
        }
    } catch (...) {
        // Kept for later: throwing here would skip the return to the starting folder.
        failure = std::current_exception();
    }
    // A failure of the return replaces the result or the failure above.
    link().write("#D,d,0," + start + ";", 5000);
    // The reply is fetched and dropped, so that the next exchange does not receive it as its own
    // answer.
    link().read(5000);
    if (failure) std::rethrow_exception(failure);
    return deleted;
}

std::string connectionHelper::currentFileName(std::string_view command, std::string_view extension) {
    const std::string reply = query(command);
    // An echo of the command without a name in it means that there is no current file.
    // "#7,LW,REC1;" gives "REC1" and, with the extension, "REC1.WAV".
    if (reply == command) return {};
    return inner(reply, 6) + std::string(extension);
}

std::optional<std::string> connectionHelper::read_current_WavName() {
    return guarded("read_current_WavName", [&]() -> std::optional<std::string> {
        auto name = currentFileName("#7,LW;", ".WAV");
        if (name.empty()) return std::nullopt;
        return name;
    });
}

std::optional<std::string> connectionHelper::read_current_KVLName() {
    return guarded("read_current_KVLName", [&]() -> std::optional<std::string> {
        auto name = currentFileName("#7,LB;", ".KVL");
        if (name.empty()) return std::nullopt;
        return name;
    });
}

std::optional<CurrentFileRecord> connectionHelper::read_current_file_data(bool isWav) {
    return guarded("read_current_file_data", [&] {
        const auto fields = splitAt(query(isWav ? "#D,W;" : "#D,L;"), ',');
        // Field 6 is the highest one read below; field 5 is passed over.
        if (fields.size() < 7) throw std::out_of_range("current file reply has fewer than seven fields");
        // The offset closes the reply unless more fields follow; only the ";" is dropped.
        return CurrentFileRecord{fields[2], fields[3], fields[4], withoutClosing(fields[6])};
    });
}

// ---- Bulk reads ---------------------------------------------------------------

void connectionHelper::requireAnnouncedLength(std::string_view what, std::size_t got, long long announced) {
    // The negative case is tested first, because -1 cast to unsigned would become a huge limit
    // that lets everything pass. Too few bytes are not an error here: the callers collect until
    // the count is reached, so what remains to be caught is a surplus, such as 514 bytes where 512
    // were announced.
    if (announced >= 0 && static_cast<unsigned long long>(got) <= static_cast<unsigned long long>(announced)) return;
    throw std::runtime_error(std::string(what) + " reply of " + std::to_string(got) +
                             " bytes where its head announced " + std::to_string(announced));
}

Bytes connectionHelper::readAnnounced(int timeout) {
    Bytes packet = link().read(timeout);
    // One empty packet is tolerated; a second in a row counts as a time-out. The result is
    // therefore never empty, which guarantees progress in the collecting loops, and a call can
    // wait up to twice the given time.
    if (packet.empty()) packet = link().read(timeout);
    if (packet.empty()) throw libusbError(LIBUSB_ERROR_TIMEOUT);
    return packet;
}

// Splits off the head of a block reply. In "#D,r,0,512;" followed by data, the ";" is at position
// 10 and the text behind the last comma gives the count 512, so the data starts at 11. Without a
// ";" the last character is dropped before the count is looked for, and position keeps its initial
// value.
ParseFirstResult connectionHelper::parse_first(std::string_view data) {
    ParseFirstResult result;
    const auto semicolon = data.find(';');
    std::string_view head;
    if (semicolon == std::string_view::npos) {
        head = data.empty() ? data : data.substr(0, data.size() - 1);
    } else {
        result.position = static_cast<long long>(semicolon);
        head = data.substr(0, semicolon);
    }
    const auto comma = head.rfind(',');
    const std::string_view countField = comma == std::string_view::npos ? head : head.substr(comma + 1);
    try {
        result.count = parseInteger(countField);
    } catch (const std::exception& e) {
        // A bad count is logged and left empty, and the callers decide: readFolderData and
        // _download_part fail, while _download_available reads on without one.
        logger().error("Error parsing parse first", e.what());
    }
    return result;
}

std::optional<Bytes> connectionHelper::readFolderData(long long folderAddress, long long offset, long long length) {
    return guarded("readFolderData", [&] {
        return inTransaction([&] {
            const std::string command = "#D,r,0," + std::to_string(folderAddress) + "," + std::to_string(offset) +
                                        "," + std::to_string(length) + ";";
            link().write(command, 9000);
            const Bytes first = link().read(9000);
            const auto head = parse_first(first);
            // The first packet may already hold data behind the head, and these bytes count
            // towards the announced length. When no ";" was found, the whole packet is kept.
            Bytes result = head.position >= 0 ? first.substr(static_cast<std::size_t>(head.position) + 1) : first;
            TrafficLogOff quiet(*logCondition);
            if (!head.count) throw std::runtime_error("the reply head carries no byte count");
            while (static_cast<long long>(result.size()) < *head.count) result += readAnnounced(9000);
            requireAnnouncedLength("folder", result.size(), *head.count);
            logger().info("Received ", result.size());
            return result;
        });
    });
}

std::optional<Bytes> connectionHelper::_download_part(std::string_view command) {
    return guarded("_download_part", [&] {
        return inTransaction([&] {
            const auto started = std::chrono::system_clock::now();
            link().write(command, 15000);
            const Bytes first = link().read(15000);
            const auto head = parse_first(first);
            // A missing count is not equal to 0, so it passes this test and is refused by the one
            // below.
            if (head.count == 0) throw std::runtime_error("No data to download, 0 bytes incoming");
            Bytes result = head.position >= 0 ? first.substr(static_cast<std::size_t>(head.position) + 1) : first;
            {
                // The enclosing block ends before the speed is logged, so the traffic log is on
                // again by then.
                TrafficLogOff quiet(*logCondition);
                if (!head.count) throw std::runtime_error("the reply head carries no byte count");
                for (;;) {
                    if (static_cast<long long>(result.size()) >= *head.count) {
                        requireAnnouncedLength("download block", result.size(), *head.count);
                        logger().info("Received ", result.size());
                        break;
                    }
                    try {
                        result += readAnnounced(15000);
                    } catch (const UsbError& e) {
                        // The instrument stopped sending: the block ends here.
                        if (!isReadTimeout(e)) throw;
                        // What has arrived so far is returned as a success: with 4096 bytes
                        // announced and 3000 received, the caller gets 3000. Compare the size with
                        // the one asked for before going on.
                        break;
                    }
                }
            }
            const std::chrono::duration<double> took = std::chrono::system_clock::now() - started;
            logger().info(downloadSpeedText("_download_part", result.size(), took.count()));
            return result;
        });
    });
}

std::optional<Bytes> connectionHelper::_download_available(std::string_view command) {
    return guarded("_download_available", [&] {
        return inTransaction([&] {
            link().write(command, 1000);
            const Bytes first = link().read(1000);
            const auto head = parse_first(first);
            Bytes result = head.position >= 0 ? first.substr(static_cast<std::size_t>(head.position) + 1) : first;
            // Without a count the reply ends only when a read fails.
            while (!head.count || static_cast<long long>(result.size()) < *head.count) {
                // A time-out is not caught here. Unlike in _download_part, it fails the whole
                // download and the bytes collected so far are lost.
                result += readAnnounced(1000);
            }
            // Reading the count is valid here: without one, the loop above can be left by an
            // exception and in no other way.
            requireAnnouncedLength("download", result.size(), *head.count);
            return result;
        });
    });
}

std::optional<long long> connectionHelper::read_fat_size(long long offset) {
    return guarded("read_fat_size", [&] {
        return inTransaction([&] {
            link().write("#D,d,?;", 1000);
            // Asks for the working folder inside the same transaction, so it cannot be changed by
            // another one before the entry is read. Field 3 of the reply is the folder address.
            const auto fields = splitAt(withoutClosing(requireUtf8(link().read(1000))), ',');
            if (fields.size() < 4) throw std::out_of_range("working disk reply has fewer than four fields");
            const auto command = fat_command(offset, fields[3]);
            if (!command) throw std::runtime_error("no directory entry command");
            link().write(*command, 1000);
            const Bytes entry = link().read(1000);
            const auto semicolon = entry.find(';');
            if (semicolon == Bytes::npos) throw std::runtime_error("directory entry reply has no head");
            const std::size_t i = semicolon + 1;
            // The full 32-byte entry must be in this one packet, since no further read follows.
            if (entry.size() < i + 32) throw std::out_of_range("directory entry reply too short");
            long long size = 0;
            // The size is the last four bytes of the entry, low byte first, so the loop runs from
            // the highest byte down. The bytes 0x00 0x10 0x00 0x00 give 16 * 256 = 4096.
            for (int b = 3; b >= 0; --b) size = size * 256 + static_cast<unsigned char>(entry[i + 28 + b]);
            return size;
        });
    });
}

// Asks for one 32-byte entry of a folder: offset 64 and address "12" give "#D,r,0,12,64,32;". The
// offset is in bytes, so it moves by 32 from one entry to the next.
std::optional<std::string> connectionHelper::fat_command(long long offset, std::string_view address) {
    return guarded("fat_command", [&] {
        requireCommandValue("folder address", address);
        return "#D,r,0," + std::string(address) + "," + std::to_string(offset) + ",32;";
    });
}

std::optional<std::string> connectionHelper::construct_load_file_command(long long file_address, long long size,
                                                                         long long current_size) {
    // Goes through the text form, so both forms build the command in one place.
    return construct_load_file_command(std::to_string(file_address), std::to_string(size),
                                       std::to_string(current_size));
}

std::optional<std::string> connectionHelper::construct_load_file_command(std::string_view file_address,
                                                                         std::string_view size,
                                                                         std::string_view current_size) {
    return guarded("construct_load_file_command", [&] {
        requireCommandValue("file address", file_address);
        requireCommandValue("block length", size);
        requireCommandValue("file offset", current_size);
        // The command takes the offset before the length, the reverse of the parameter order.
        // Address 12, size 4096 and current_size 8192 give "#D,r,0,12,8192,4096;", which asks for
        // 4096 bytes from byte 8192 on.
        return "#D,r,0," + std::string(file_address) + "," + std::string(current_size) + "," + std::string(size) +
               ";";
    });
}

}  // namespace quorral
