/*
 * Turns a scenario text, either JSON or a short list, into a checked plan, and the plan into
 * simulated devices that share one clock. parseScenario picks the form by the first character.
 * Both forms end in a SimScenarioDescription whose serials are unique, and errors are thrown as
 * SimScenarioError, in the JSON form with the place in front. The SimScenario constructor then
 * takes the plan and a clock, which clockFor can make from the same plan. It gives out USB
 * addresses and builds an endpoint for each instrument and dock, and last the weather station.
 */
#include "SimScenario.h"

#include "common/jsonText.h"
#include "common/textLines.h"
#include "common/dateTime.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace quorral::sim {

namespace {

// The error text in date() spells this form out for the user, so the two must change together.
const char* const kDateForm = "%Y-%m-%d %H:%M:%S";

// Being noreturn lets get() and code() end in a call to it without a return value.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw SimScenarioError(where + ": " + what);
}

// Refuses a misspelled member, which would otherwise be ignored and leave a default in force. It
// is also the check that the value is an object at all, so the parsers call it before they look up
// members.
void onlyKnown(const Json& object, std::initializer_list<const char*> known, const std::string& where) {
    if (!object.is_object()) fail(where, "must be an object");
    for (const auto& [key, value] : object.items()) {
        if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; })) {
            fail(where, "unknown member \"" + key + "\"");
        }
    }
}

// A missing key throws a JSON exception too, so it is reported with the same words as a wrong
// type. Callers that want their own message for a missing member test with contains() first.
template <typename T>
T get(const Json& object, const char* key, const std::string& where) {
    try {
        return object.at(key).get<T>();
    } catch (const nlohmann::json::exception&) {
        fail(where, "\"" + std::string(key) + "\" has the wrong kind of value");
    }
}

// Without the key the target keeps the value it had, so defaults must be set before the call. A
// key that is there with the wrong type stops the parse and does not fall back to the default.
template <typename T>
void maybe(const Json& object, const char* key, T& target, const std::string& where) {
    if (object.contains(key)) target = get<T>(object, key, where);
}

// A text or a whole number, as text ("serial": 12345 or "12345").
std::string code(const Json& object, const char* key, const std::string& where) {
    // at() stands outside any catch here, so callers make sure the key exists. A fraction such as
    // 12.0 is no integer to the JSON library and is refused. A serial with leading zeros has to be
    // given as a text, since JSON numbers cannot have them.
    const Json& value = object.at(key);
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    fail(where, "\"" + std::string(key) + "\" must be a text or a whole number");
}

// The value must be a JSON text; get() refuses a number before the date is parsed.
DateTime date(const Json& object, const char* key, const std::string& where) {
    const auto parsed = tryParseDateTime(get<std::string>(object, key, where), kDateForm);
    if (!parsed) fail(where, "\"" + std::string(key) + "\" is no date of the form YYYY-MM-DD HH:MM:SS");
    return *parsed;
}

// The refused marks are those that structure the protocol's replies ("#2,1,M70.1;", "F2:1") and
// the scenario's own TYPE/SUBTYPE:SERIAL. Inside a code they would shift the fields for whoever
// reads it. The cast to unsigned keeps bytes above 0x7F from counting as negative, so they pass.
bool plainCode(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && c != ',' && c != ';' && c != '#' && c != ':' && c != '/';
    });
}

// Call it once the subtype is final, as it may come from the type text or from a member of its
// own.
void checkIdentity(const SimInstrumentConfig& config, const std::string& where) {
    if (!plainCode(config.type)) fail(where, "bad type \"" + config.type + "\"");
    if (!plainCode(config.subtype)) fail(where, "bad subtype \"" + config.subtype + "\"");
    if (!plainCode(config.serial)) fail(where, "bad serial \"" + config.serial + "\"");
}

// "742" or "742/2".
void splitType(const std::string& text, std::string& type, std::string& subtype) {
    // "742/2" gives type "742" and subtype "2". Without a slash, substr with npos takes the whole
    // text and the subtype keeps what the caller had in it. With a second slash the rest, say
    // "2/3", becomes the subtype, which checkIdentity then refuses.
    const auto slash = text.find('/');
    type = text.substr(0, slash);
    if (slash != std::string::npos) subtype = text.substr(slash + 1);
}

// The files of an instrument whose scenario says nothing about files, in the JSON and the short
// form alike. An empty "files" list in JSON is different: it gives an instrument without listed
// files.
std::vector<SimFileItem> defaultFiles() {
    std::vector<SimFileItem> files;
    auto file = [&](std::string path, std::uint64_t size, std::optional<SimContent> content = std::nullopt) {
        SimFileItem plan;
        plan.path = std::move(path);
        plan.size = size;
        plan.content = std::move(content);
        files.push_back(std::move(plan));
    };
    file("/L0001.KVL", 24576);
    file("/L0002.KVL", 65536);
    file("/R0002.WAV", 192000);
    file("/REPORTS/R0001.TXT", 1200, SimContent::text(1));
    return files;
}

// The seed goes to the content only, so that contents drawn from it repeat from run to run. Path,
// size and date come straight from the entry.
SimFileItem parseFile(const Json& entry, std::uint64_t seed, const std::string& where) {
    onlyKnown(entry, {"path", "size", "created", "content", "disk", "folder"}, where);
    SimFileItem plan;
    if (!entry.contains("path")) fail(where, "needs a \"path\"");
    if (entry.at("path").is_array()) {
        // Names taken as is, for what no real instrument writes.
        plan.names = get<std::vector<std::string>>(entry, "path", where);
        if (plan.names.empty()) fail(where, "\"path\" names nothing");
        // The names are also joined to a path, so ["A", "B"] gives "/A/B" beside the list itself.
        // A name that holds a slash can be told apart only in the list.
        for (const auto& name : plan.names) plan.path += "/" + name;
    } else {
        plan.path = get<std::string>(entry, "path", where);
    }
    maybe(entry, "disk", plan.disk, where);
    maybe(entry, "folder", plan.folder, where);
    maybe(entry, "size", plan.size, where);
    if (entry.contains("created")) plan.created = date(entry, "created", where);
    if (entry.contains("content")) {
        // Errors from the content parser do not name the file entry, so they are thrown again with
        // the place in front.
        try {
            plan.content = SimContent::fromJson(entry.at("content"), seed);
        } catch (const std::exception& error) {
            fail(where, error.what());
        }
    }
    return plan;
}

// Appends numbered files to the list, so it can be mixed with single entries and keeps their
// order.
void parseGenerated(const Json& generate, std::vector<SimFileItem>& files, const std::string& where) {
    onlyKnown(generate, {"folder", "count", "prefix", "extension", "size", "first", "disk"}, where);
    std::string folder = "/";
    std::string prefix = "L";
    std::string extension = "KVL";
    int count = 0;
    int first = 1;
    int disk = 0;
    std::uint64_t size = 4096;
    maybe(generate, "folder", folder, where);
    maybe(generate, "prefix", prefix, where);
    maybe(generate, "extension", extension, where);
    maybe(generate, "count", count, where);
    maybe(generate, "first", first, where);
    maybe(generate, "size", size, where);
    maybe(generate, "disk", disk, where);
    // At most 4 characters of prefix leave at least 4 digits of the 8 in the name. The check has
    // to come before the digits are worked out.
    if (count < 0 || prefix.size() > 4)
        fail(where, "\"count\" must not be negative and \"prefix\" at most 4 characters");
    // The path is put together by plain joining, so "/REPORTS" needs its closing slash here. An
    // empty folder is left empty.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const int digits = 8 - static_cast<int>(prefix.size());
    for (int i = 0; i < count; ++i) {
        char number[16];
        // The width is passed as an argument: with prefix "L" there are 7 digits, so first = 1
        // gives "L0000001.KVL" and the next file "L0000002.KVL".
        std::snprintf(number, sizeof number, "%0*d", digits, first + i);
        SimFileItem plan;
        plan.disk = disk;
        plan.path = folder + prefix + number + (extension.empty() ? "" : "." + extension);
        plan.size = size;
        files.push_back(std::move(plan));
    }
}

// An address or product id of 0 counts as not given; the SimScenario constructor fills it in
// later.
SimUsbIdentity parseUsb(const Json& usb, const std::string& where) {
    onlyKnown(usb, {"bus", "address", "productId"}, where);
    SimUsbIdentity identity;
    maybe(usb, "bus", identity.bus, where);
    maybe(usb, "address", identity.address, where);
    if (usb.contains("productId")) {
        const auto text = get<std::string>(usb, "productId", where);
        try {
            // The text is read as hexadecimal, so "0742" means 0x0742, which is 1858. A text that
            // does not start with a hexadecimal number makes stoul throw.
            identity.productId = static_cast<std::uint16_t>(std::stoul(text, nullptr, 16));
        } catch (const std::exception&) {
            fail(where, "\"productId\" is four hexadecimal digits");
        }
    }
    return identity;
}

// Also reads the instruments in a dock's slots. The index only serves error messages, counted from
// 1, until the serial is known and takes its place.
SimInstrumentDescription parseInstrument(const Json& entry, const SimScenarioDescription& scenario, std::size_t index) {
    std::string where = "instrument " + std::to_string(index + 1);
    onlyKnown(entry,
              {"type",
               "subtype",
               "serial",
               "name",
               "firmware",
               "battery",
               "charging",
               "memory",
               "unknownTypeReplies",
               "unknownSerialReplies",
               "seed",
               "measuring",
               "function",
               "integrationPeriod",
               "vibration",
               "profiles",
               "rollingTimes",
               "fftBand",
               "fftLines",
               "fullBand",
               "clusterSize",
               "filesDate",
               "clockOffsetSeconds",
               "files",
               "workingDisk",
               "workingFolder",
               "setupDisk",
               "setupFolder",
               "setups",
               "activeSetup",
               "recording",
               "link",
               "faults",
               "usb"},
              where);
    SimInstrumentDescription plan;
    SimInstrumentConfig& config = plan.config;
    if (!entry.contains("type") || !entry.contains("serial")) fail(where, "needs \"type\" and \"serial\"");
    splitType(code(entry, "type", where), config.type, config.subtype);
    // A "subtype" member wins over the part after the slash in "type".
    if (entry.contains("subtype")) config.subtype = code(entry, "subtype", where);
    config.serial = code(entry, "serial", where);
    where = "instrument " + config.serial;
    checkIdentity(config, where);

    // The seed mixes the scenario's seed with the serial, not with the position, so reordering the
    // instruments does not change their values. It must be set after the serial is read and before
    // the files, whose seeds build on it. A "seed" member replaces it.
    config.seed = simMix(scenario.seed ^ simHash(config.serial));
    maybe(entry, "seed", config.seed, where);
    maybe(entry, "name", config.name, where);
    maybe(entry, "firmware", config.firmware, where);
    maybe(entry, "battery", config.battery, where);
    maybe(entry, "charging", config.charging, where);
    maybe(entry, "memory", config.memoryUnits, where);
    maybe(entry, "unknownTypeReplies", config.unknownTypeReplies, where);
    maybe(entry, "unknownSerialReplies", config.unknownSerialReplies, where);
    maybe(entry, "measuring", config.measuring, where);
    maybe(entry, "clusterSize", config.clusterSize, where);
    maybe(entry, "clockOffsetSeconds", config.clockOffsetSeconds, where);
    if (entry.contains("filesDate")) config.filesDate = date(entry, "filesDate", where);
    // Only given values are checked, not the defaults. maybe() has already refused anything but a
    // text, so get() cannot throw here.
    for (const char* text : {"name", "firmware"}) {
        if (entry.contains(text) && !plainCode(entry.at(text).get<std::string>())) {
            fail(where, "\"" + std::string(text) + "\" must not hold blanks, \",\", \";\" or \"#\"");
        }
    }

    SimSettings& settings = config.settings;
    settings.function = 0;  // the model's default unless given
    maybe(entry, "function", settings.function, where);
    maybe(entry, "integrationPeriod", settings.integrationPeriod, where);
    maybe(entry, "vibration", settings.vibration, where);
    maybe(entry, "profiles", settings.profiles, where);
    maybe(entry, "fftBand", settings.fftBand, where);
    maybe(entry, "fftLines", settings.fftLines, where);
    maybe(entry, "fullBand", settings.fullBand, where);
    if (entry.contains("rollingTimes")) {
        const auto times = get<std::vector<int>>(entry, "rollingTimes", where);
        // The size check must come first, because the next line reads exactly two elements.
        if (times.size() != 2) fail(where, "\"rollingTimes\" holds two periods in seconds");
        settings.rollingTimes = {times[0], times[1]};
    }
    if (settings.profiles < 1 || settings.profiles > 9) fail(where, "\"profiles\" is 1 to 9");
    if (settings.fftBand < 1 || settings.fftBand > 9 || settings.fftLines < 0 || settings.fftLines > 2) {
        fail(where, "\"fftBand\" is 1 to 9 and \"fftLines\" 0 to 2");
    }

    if (entry.contains("files")) {
        const Json& files = entry.at("files");
        if (!files.is_array()) fail(where, "\"files\" must be a list");
        // Counts up once per single file, before use. With a config seed of 100 the first gets
        // simMix(101) and the second simMix(102). A "generate" entry takes no number, so adding
        // one leaves the contents of the other files as they were, while inserting a single file
        // shifts those after it.
        std::uint64_t seed = config.seed;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string at = where + ", file " + std::to_string(i + 1);
            if (files[i].is_object() && files[i].contains("generate")) {
                onlyKnown(files[i], {"generate"}, at);
                parseGenerated(files[i].at("generate"), config.files, at);
            } else {
                config.files.push_back(parseFile(files[i], simMix(++seed), at));
            }
        }
    } else {
        config.files = defaultFiles();
    }
    maybe(entry, "workingDisk", config.workingDisk, where);
    maybe(entry, "workingFolder", config.workingFolder, where);
    maybe(entry, "setupDisk", config.setupDisk, where);
    maybe(entry, "setupFolder", config.setupFolder, where);
    maybe(entry, "activeSetup", config.activeSetup, where);
    if (entry.contains("setups")) {
        for (const auto& setup : entry.at("setups")) {
            SimSetupItem one;
            // A setup is either a bare name, which keeps the default size, or an object with name
            // and size.
            if (setup.is_string()) {
                one.name = setup.get<std::string>();
            } else {
                onlyKnown(setup, {"name", "size"}, where + ", setup");
                one.name = get<std::string>(setup, "name", where);
                maybe(setup, "size", one.size, where);
            }
            if (!SimFileSystem::validName(one.name, true))
                fail(where, "setup name \"" + one.name + "\" is no 8-character name");
            config.setups.push_back(std::move(one));
        }
    }
    if (entry.contains("recording")) {
        const Json& recording = entry.at("recording");
        onlyKnown(recording, {"loggerBytesPerSecond", "audio", "audioBytesPerSecond"}, where + ", recording");
        maybe(recording, "loggerBytesPerSecond", config.loggerBytesPerSecond, where);
        maybe(recording, "audio", config.audio, where);
        maybe(recording, "audioBytesPerSecond", config.audioBytesPerSecond, where);
    }
    // These parsers do not know which instrument they read for, so their errors get its serial
    // here.
    try {
        if (entry.contains("link")) plan.link = SimLinkProfile::fromJson(entry.at("link"));
        if (entry.contains("faults")) {
            for (const auto& fault : entry.at("faults")) plan.faults.push_back(SimFaultRule::fromJson(fault));
        }
    } catch (const std::exception& error) {
        fail(where, error.what());
    }
    if (entry.contains("usb")) plan.usb = parseUsb(entry.at("usb"), where + ", usb");
    return plan;
}

// The subtype is checked even when the member is absent, so the default has to pass as well. Slots
// are full instrument entries, and their seeds also come from the scenario's seed and their own
// serial.
SimDockDescription parseDock(const Json& entry, const SimScenarioDescription& scenario, std::size_t index) {
    const std::string where = "docking station " + std::to_string(index + 1);
    onlyKnown(entry, {"serial", "subtype", "slots", "usb"}, where);
    SimDockDescription dock;
    if (!entry.contains("serial")) fail(where, "needs a \"serial\"");
    dock.serial = code(entry, "serial", where);
    if (entry.contains("subtype")) dock.subtype = code(entry, "subtype", where);
    if (!isDockType("346", dock.subtype)) fail(where, "a docking station has the subtype 3, 4, 10 or 11");
    if (entry.contains("slots")) {
        std::size_t slot = 0;
        for (const auto& instrument : entry.at("slots"))
            dock.slots.push_back(parseInstrument(instrument, scenario, slot++));
    }
    if (entry.contains("usb")) dock.usb = parseUsb(entry.at("usb"), where + ", usb");
    return dock;
}

// {"serial", "type", "periodMs", "fields", "faults": [{"kind", "command", "skip", "times"}]}.
SimMeteoDescription parseMeteo(const Json& entry) {
    const std::string where = "meteo";
    onlyKnown(entry, {"serial", "type", "periodMs", "fields", "faults"}, where);
    SimMeteoDescription station;
    if (entry.contains("serial")) station.serial = code(entry, "serial", where);
    maybe(entry, "type", station.type, where);
    maybe(entry, "periodMs", station.periodMs, where);
    if (station.periodMs <= 0) fail(where, "\"periodMs\" must be positive");
    maybe(entry, "fields", station.fields, where);
    if (station.fields.size() != 11) fail(where, "\"fields\" must be a list of 11 texts");
    using Kind = SimMeteoFault::Kind;
    // Maps the scenario's words to the fault kinds. A word without a row here is refused below, so
    // a new kind needs a row to be usable.
    static const std::pair<const char*, Kind> kinds[] = {
        {"checksum", Kind::Checksum},       {"badField", Kind::BadField}, {"emptyField", Kind::EmptyField},
        {"invalidUtf8", Kind::InvalidUtf8}, {"noise", Kind::Noise},       {"silence", Kind::Silence},
        {"unplug", Kind::Unplug}};
    // value() returns a copy, or the empty list when there are no faults, and the loop keeps that
    // temporary alive until it ends.
    for (const auto& item : entry.value("faults", Json::array())) {
        onlyKnown(item, {"kind", "command", "skip", "times"}, where + ", fault");
        const auto kind = get<std::string>(item, "kind", where);
        const auto known =
            std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return kind == k.first; });
        if (known == std::end(kinds)) fail(where, "unknown fault kind \"" + kind + "\"");
        SimMeteoFault fault{known->second};
        maybe(item, "command", fault.command, where);
        maybe(item, "skip", fault.skip, where);
        maybe(item, "times", fault.times, where);
        station.faults.push_back(std::move(fault));
    }
    return station;
}

// Instruments, docks, docked instruments and the weather station share one set of serials.
// device() and dockHolding() return the first match, so a second device with the same serial could
// not be reached.
void checkUniqueSerials(const SimScenarioDescription& plan) {
    std::set<std::string> serials;
    auto add = [&](const std::string& serial) {
        if (!serials.insert(serial).second) throw SimScenarioError("serial " + serial + " is used twice");
    };
    for (const auto& instrument : plan.instruments) add(instrument.config.serial);
    for (const auto& dock : plan.docks) {
        add(dock.serial);
        for (const auto& slot : dock.slots) add(slot.config.serial);
    }
    if (plan.meteo) add(plan.meteo->serial);
}

// Reads the type's digits as hexadecimal: "742" becomes 0x0742 and "346" becomes 0x0346. Cutting
// to four characters keeps the number within 16 bits. A type that does not start with a
// hexadecimal digit gets 0x0001.
std::uint16_t productIdOf(const std::string& type) {
    try {
        return static_cast<std::uint16_t>(std::stoul(type.substr(0, 4), nullptr, 16));
    } catch (const std::exception&) {
        return 0x0001;
    }
}

}  // namespace

bool isDockType(std::string_view type, std::string_view subtype) {
    return type == "346" && (subtype == "3" || subtype == "4" || subtype == "10" || subtype == "11");
}

// Takes an object, or a bare list of instruments, for which seed, start and link keep their
// defaults. Unlike the short form it accepts a scenario without a device.
SimScenarioDescription parseScenarioJson(const Json& description) {
    SimScenarioDescription plan;
    const Json* instruments = &description;
    if (description.is_object()) {
        onlyKnown(description, {"seed", "start", "link", "instruments", "docks", "meteo"}, "scenario");
        // The seed has to be read before the docks and instruments, because parseInstrument takes
        // it from the half-filled plan.
        maybe(description, "seed", plan.seed, "scenario");
        if (description.contains("start")) plan.start = date(description, "start", "scenario");
        if (description.contains("link")) {
            try {
                plan.link = SimLinkProfile::fromJson(description.at("link"));
            } catch (const std::exception& error) {
                fail("scenario", error.what());
            }
        }
        // Static because the pointer is still used after this block. The empty list lets an object
        // name only docks or a weather station.
        static const Json kNone = Json::array();
        instruments = description.contains("instruments") ? &description.at("instruments") : &kNone;
        if (description.contains("docks")) {
            const Json& docks = description.at("docks");
            if (!docks.is_array()) fail("scenario", "\"docks\" must be a list");
            for (std::size_t i = 0; i < docks.size(); ++i) plan.docks.push_back(parseDock(docks[i], plan, i));
        }
        if (description.contains("meteo")) plan.meteo = parseMeteo(description.at("meteo"));
    }
    // Also catches a description that is neither object nor list, such as a bare number.
    if (!instruments->is_array()) fail("scenario", "\"instruments\" must be a list");
    for (std::size_t i = 0; i < instruments->size(); ++i) {
        plan.instruments.push_back(parseInstrument((*instruments)[i], plan, i));
    }
    checkUniqueSerials(plan);
    return plan;
}

// Each item has the form TYPE[/SUBTYPE]:SERIAL, so "742/2:12345" is type 742, subtype 2, serial
// 12345. The rest takes defaults, and the seed is made as in the JSON form, so an instrument gets
// the same seed either way unless the JSON sets one.
SimScenarioDescription parseScenarioShort(std::string_view text) {
    SimScenarioDescription plan;
    for (const auto field : splitFields(text)) {
        const std::string item(trimWhitespace(field));
        if (item.empty()) continue;
        // The first colon separates. For an instrument or dock a further one ends up in the
        // serial, where checkIdentity refuses it.
        const auto colon = item.find(':');
        if (colon == std::string::npos) throw SimScenarioError("\"" + item + "\" is not TYPE[/SUBTYPE]:SERIAL");
        if (item.substr(0, colon) == "meteo") {
            if (plan.meteo) throw SimScenarioError("the scenario names a second weather station");
            plan.meteo.emplace();
            plan.meteo->serial = item.substr(colon + 1);
            continue;
        }
        SimInstrumentDescription instrument;
        SimInstrumentConfig& config = instrument.config;
        splitType(item.substr(0, colon), config.type, config.subtype);
        config.serial = item.substr(colon + 1);
        checkIdentity(config, "\"" + item + "\"");
        config.seed = simMix(plan.seed ^ simHash(config.serial));
        config.settings.function = 0;
        config.files = defaultFiles();
        // A dock takes only serial and subtype from the config and starts with empty slots, since
        // the short form has no way to fill them.
        if (isDockType(config.type, config.subtype)) {
            plan.docks.push_back(SimDockDescription{config.serial, config.subtype, {}, {}});
        } else {
            plan.instruments.push_back(std::move(instrument));
        }
    }
    if (plan.instruments.empty() && plan.docks.empty() && !plan.meteo)
        throw SimScenarioError("the scenario names no device");
    checkUniqueSerials(plan);
    return plan;
}

// The first character that is not blank decides: "{" or "[" means JSON, anything else the short
// form. An empty text goes to the short form too and fails there for naming no device.
SimScenarioDescription parseScenario(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) {
        Json description;
        try {
            description = parseJson(text);
        } catch (const std::exception& error) {
            throw SimScenarioError(std::string("scenario: no valid JSON: ") + error.what());
        }
        return parseScenarioJson(description);
    }
    return parseScenarioShort(text);
}

// The file may hold either form. An empty file gives an empty text and so the error about naming
// no device.
SimScenarioDescription readScenarioFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw SimScenarioError("cannot read the scenario file " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return parseScenario(text.str());
}

// Takes the form of Linux's USB device paths: bus 1, address 2 gives "/dev/bus/usb/001/002".
std::string SimUsbDevice::deviceId() const {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "/dev/bus/usb/%03d/%03d", usb.bus, usb.address);
    return buffer;
}

// Addresses fixed in the plan are collected before any is given out. Otherwise an early device
// could be handed an address that a later one claims. Docked instruments have no place on the bus
// of their own, so their USB values are not looked at.
SimScenario::SimScenario(const SimScenarioDescription& plan, std::shared_ptr<SimClock> clock)
    : clock_(std::move(clock)) {
    std::set<std::pair<int, int>> taken;
    for (const auto& instrument : plan.instruments) {
        if (instrument.usb.address != 0) taken.insert({instrument.usb.bus, instrument.usb.address});
    }
    for (const auto& dock : plan.docks) {
        if (dock.usb.address != 0) taken.insert({dock.usb.bus, dock.usb.address});
    }
    // Starts at 2, as address 1 on a Linux bus belongs to the root hub. The counter is shared by
    // all buses and only grows: with address 3 fixed on the same bus, the free devices get 2, 4
    // and 5.
    int nextAddress = 2;
    auto place = [&](SimUsbDevice& device) {
        if (device.usb.address == 0) {
            while (taken.count({device.usb.bus, nextAddress}) != 0) ++nextAddress;
            device.usb.address = nextAddress++;
        }
        if (device.usb.productId == 0) device.usb.productId = productIdOf(device.type);
    };
    auto makeInstrument = [&](const SimInstrumentDescription& instrument) {
        try {
            return std::make_shared<SimInstrument>(instrument.config, clock_);
        } catch (const std::exception& error) {
            throw SimScenarioError("instrument " + instrument.config.serial + ": " + error.what());
        }
    };
    for (const auto& instrument : plan.instruments) {
        SimUsbDevice device;
        device.serial = instrument.config.serial;
        device.type = instrument.config.type;
        device.subtype = instrument.config.subtype;
        device.usb = instrument.usb;
        place(device);
        device.instrument = makeInstrument(instrument);
        // The instrument's own link profile comes before the scenario's. The endpoint must exist
        // before the faults, which are added to its rules.
        device.endpoint = std::make_shared<SimEndpoint>(device.instrument, clock_, instrument.link.value_or(plan.link));
        for (const auto& fault : instrument.faults) device.endpoint->faults().add(fault);
        devices_.push_back(std::move(device));
    }
    for (const auto& dock : plan.docks) {
        SimUsbDevice device;
        device.serial = dock.serial;
        device.type = "346";
        device.subtype = dock.subtype;
        device.usb = dock.usb;
        place(device);
        std::vector<std::shared_ptr<SimInstrument>> slots;
        for (const auto& instrument : dock.slots) slots.push_back(makeInstrument(instrument));
        device.dock = std::make_shared<SimDock>(dock.serial, dock.subtype, std::move(slots));
        // A docked instrument's faults are kept in the dock under its serial, so the dock has to
        // be built first.
        for (const auto& instrument : dock.slots) {
            for (const auto& fault : instrument.faults) device.dock->faults(instrument.config.serial).add(fault);
        }
        device.endpoint = std::make_shared<SimEndpoint>(device.dock, clock_, plan.link);
        devices_.push_back(std::move(device));
    }
    // The station is placed last, so its address follows those given to the other devices. It is
    // held apart from devices_ and device() does not find it.
    if (plan.meteo) {
        while (taken.count({meteoUsb_.bus, nextAddress}) != 0) ++nextAddress;
        meteoUsb_.address = nextAddress++;
        meteo_ = std::make_shared<SimMeteo>(*plan.meteo, clock_);
    }
}

// Virtual time uses a manual clock from the plan's start, or from noon on 1 January 2025 so that
// runs without a start agree; the scale does not matter then. Otherwise a real clock runs at the
// given scale, from the start if there is one.
std::shared_ptr<SimClock> SimScenario::clockFor(const SimScenarioDescription& plan, bool virtualTime, double scale) {
    if (virtualTime) return std::make_shared<ManualClock>(plan.start.value_or(DateTime{2025, 1, 1, 12, 0, 0}));
    if (plan.start) return std::make_shared<RealClock>(scale, *plan.start);
    return std::make_shared<RealClock>(scale);
}

// Finds only what is on the bus itself, so for an instrument in a slot use dockHolding(). An
// unknown serial throws and never gives an empty device.
const SimUsbDevice& SimScenario::device(std::string_view serial) const {
    for (const auto& device : devices_) {
        if (device.serial == serial) return device;
    }
    throw std::out_of_range("no simulated device with serial " + std::string(serial));
}

// Gives null when no dock holds the serial, which includes instruments connected directly.
std::shared_ptr<SimDock> SimScenario::dockHolding(std::string_view serial) const {
    for (const auto& device : devices_) {
        if (device.dock && device.dock->holds(serial)) return device.dock;
    }
    return nullptr;
}

}  // namespace quorral::sim
