/*
 * Adapts the generic command set to single models by overriding individual query steps. The
 * rolling-time overrides send a query and pass the reply to file-local parsers, which drop the
 * closing character and read the last comma fields; flags and codes are read from the character
 * just before the end. Bad replies surface in two ways: an unreadable rolling time yields an empty
 * list, while a reply too short for a code character throws. The setup upload is a longer sequence
 * that changes disks and depends on its order of steps.
 */
#include "Device/modelConnectionHelpers.h"

#include "common/jsonText.h"
#include "logger.h"
#include "setupFile.h"
#include "common/textLines.h"

#include <functional>
#include "common/wholeNumber.h"
#include "common/floatNumber.h"

namespace quorral {

namespace {

using namespace std::chrono_literals;

// The character before the reply's closing ";".
char beforeClosing(std::string_view reply) {
    // The size is unsigned, so without this check a shorter reply would wrap the index around.
    if (reply.size() < 2) throw std::out_of_range("reply too short");
    return reply[reply.size() - 2];
}

// The last two comma fields of a reply without its last character (all of
// them when there are fewer).
std::vector<std::string> lastTwoFields(std::string_view reply) {
    if (!reply.empty()) reply.remove_suffix(1);
    const auto fields = splitFields(reply);
    // With "#S,BT=900,BU=3600;" the fields are "#S", "BT=900" and "BU=3600", and the last two are
    // kept, which leaves out the head.
    return {fields.size() > 2 ? fields.end() - 2 : fields.begin(), fields.end()};
}

// Reads each field by `rule`; any field that does not read gives the empty
// list.
std::vector<long long> rollingTimes(std::string_view reply,
                                    const std::function<std::optional<long long>(std::string_view)>& rule) {
    std::vector<long long> times;
    for (const auto& field : lastTwoFields(reply)) {
        const auto seconds = rule(field);
        // One unreadable field also discards the times already read, so the caller gets a time for
        // each field or none.
        if (!seconds) return {};
        times.push_back(*seconds);
    }
    return times;
}

// A field whose first three characters name the setting ("BT=900").
std::optional<long long> afterThree(std::string_view field) {
    // substr(3) would throw on a field shorter than three characters, so short fields are handed
    // on as empty text instead.
    return tryParseInteger(field.size() > 3 ? field.substr(3) : std::string_view());
}

// Seconds, or minutes when the field ends in "m".
std::optional<long long> secondsOrMinutes(std::string_view field) {
    if (field.ends_with('m')) {
        const auto minutes = tryParseInteger(field.substr(0, field.size() - 1));
        if (!minutes) return std::nullopt;
        // "15m" gives 900, the same as a plain "900".
        return *minutes * 60;
    }
    return tryParseInteger(field);
}

}  // namespace

// ---- 346 ------------------------------------------------------------------

RawSpectrum KV346ConnectionHelper::readSpectrumWith(bool add_to_Log, int timeout, std::string_view) {
    // The qualified name reaches the base version; a plain call would enter this override again
    // without end.
    return connectionHelper::readSpectrumWith(add_to_Log, timeout, "#3;");
}

// ---- 561, 738, 735, 458 ------------------------------------------------------

std::vector<long long> KV561ConnectionHelper::queryRollingTimes() {
    return rollingTimes(query("#S,BT,BU;"), afterThree);
}

std::vector<long long> KV738ConnectionHelper::queryRollingTimes() {
    return rollingTimes(query("#S,BU,BW;"), afterThree);
}

std::vector<long long> KV735ConnectionHelper::queryRollingTimes() {
    // The subtype is asked anew on each call, and a reply that is too short throws before any
    // times are queried.
    const char subtype = beforeClosing(query("#7,US;"));
    if (subtype == '1' || subtype == '3') return {900, 3600};
    return rollingTimes(query("#S,BU,BW;"), afterThree);
}

std::vector<long long> KV458ConnectionHelper::queryRollingTimes() {
    return rollingTimes(query("#1,Xu?,Xt?;"), afterThree);
}

std::string KV458ConnectionHelper::queryValues() { return query("#2,M?,R?,P?,N,S?,U?,Y?,Z?,o?,O?;"); }

// ---- 742 and 746 -------------------------------------------------------------

std::vector<long long> KV742ConnectionHelper::queryRollingTimes() {
    return rollingTimes(query("#7,LR;"), secondsOrMinutes);
}

std::vector<long long> KV746ConnectionHelper::queryRollingTimes() {
    return rollingTimes(query("#S,QF,QG;"), afterThree);
}

std::string KV742ConnectionHelper::queryValues() { return query("#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;"); }

bool KV742ConnectionHelper::querySpectrumFFT() {
    const std::string reply = query("#1,M?;");
    // The value between the four-character head and the closing character must be exactly "6":
    // "#1,M6;" has six characters, so substr(4, 1) gives "6". The size check keeps the subtraction
    // from wrapping on shorter replies.
    return reply.size() > 5 && std::string_view(reply).substr(4, reply.size() - 5) == "6";
}

double KV742ConnectionHelper::queryFFTSeparation() {
    try {
        // Band code 1 to 9: 20000 Hz halved (code - 1) times.
        const char band = beforeClosing(query("#1,r?;"));
        if (band < '1' || band > '9') throw std::out_of_range("band code");
        long long bandHz = 20000;
        for (char c = '1'; c < band; ++c) bandHz /= 2;
        long long lines = 0;
        switch (beforeClosing(query("#1,y?;"))) {
            case '0': lines = 1600; break;
            case '1': lines = 800; break;
            case '2': lines = 400; break;
            default: throw std::out_of_range("lines code");
        }
        // Band code 3 halves 20000 twice to 5000, and lines code 2 means 400 lines, so the
        // separation is 5000 / 400 = 12.5 Hz. Dividing as double keeps the fraction.
        return static_cast<double>(bandHz) / static_cast<double>(lines);
    } catch (const std::exception&) {
        // Failed queries, short replies and unknown codes all end in this one text; the original
        // cause is not passed on.
        throw std::runtime_error("error reading 74 Separation");
    }
}

// Any character other than '0' means false, but a reply too short to hold one throws.
bool KV742ConnectionHelper::queryVibrationsMode() { return beforeClosing(query("#1,Z?;")) == '0'; }

// The setup and its name are checked first; then the disk is changed, the file written and the
// disk changed back. A write that returns false still goes through the change back and is reported
// by the return value, whereas a failed change back throws even after a successful write.
bool KV742ConnectionHelper::uploadSetup(std::string_view setupBytes, bool overwrite) {
    const auto image = prepareSetupBytes(setupBytes);
    if (!image) throw std::runtime_error("the setup could not be brought to even length");
    // The name becomes part of two commands; refuse it before anything is sent.
    const std::string name = setupNameBytes(*image);
    if (toValidUtf8(name) != name) throw std::invalid_argument("setup name is not valid UTF-8");
    if (name.empty()) throw std::invalid_argument("setup file carries no setup name");
    requireCommandValue("setup name", name);

    pause(2s);
    logger().info("writing setup with name " + name);
    // Must be read before the folder changes, because it is the place to return to.
    const auto working = getWorkingDisk();
    const auto setup = getSetupDisk();
    if (!setup) throw std::runtime_error("the setup disk is unknown");

    logger().info("changing disk to setup " + setup->text());
    if (changeWorkingFolder(setup->folder(), parseInteger(setup->disk())) != true) {
        throw std::runtime_error("error changing working folder to setup disk");
    }
    // The reply is not evaluated. The command has to come before the write, since both use the
    // same file name.
    if (overwrite) query("#D,e," + name + ".KVT;");
    // The announced length is that of the prepared image, which may differ from the length of
    // setupBytes.
    const bool uploaded = _writeSetup(*image, "#D,w," + name + ".KVT," + std::to_string(image->size()) + ",2;");

    if (!working) throw std::runtime_error("the working disk is unknown; the setup disk stays the working folder");
    logger().info("changing disk to working " + working->text());
    if (changeWorkingFolder(working->folder(), parseInteger(working->disk())) != true) {
        throw std::runtime_error("error changing working folder to working disk");
    }
    return uploaded;
}

// ---- 624 and 627 -------------------------------------------------------------

double KV624ConnectionHelper::queryFFTSeparation() {
    try {
        return parseFloat(lastTwoFields(query("#7,FR;")).back());
    } catch (const std::exception&) {
        throw std::runtime_error("error reading 624 Separation");
    }
}

bool KV624ConnectionHelper::querySpectrumFFT() {
    // Unlike the 742's flag, where other values simply mean false, an unknown code here throws.
    switch (beforeClosing(query("#S,CC;"))) {
        case '1': return true;
        case '3': return false;
        default: throw std::runtime_error("Unknown Response 624 CC");
    }
}

bool KV624ConnectionHelper::spectrumMarksNone(std::string_view data) {
    if (data.size() < 4) throw std::out_of_range("spectrum reply too short for its no-spectrum mark");
    // The mark is the fourth character, hence the minimum of four; a space there means no
    // spectrum.
    return data[3] == 0x20;
}

}  // namespace quorral
