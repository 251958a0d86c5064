/*
 * Answers the file commands of a simulated instrument by reading and changing the shared SimState.
 * handleFileCommand() compares the fixed heads as a whole, splits the others into fields and
 * passes them to a handler by first field and field count. The handlers index their fields without
 * checking, so that count is their precondition. A handler tests its arguments before it changes
 * any state, so a "?" reply leaves the state as it was. Nothing here takes a lock; the caller must
 * keep the state from changing meanwhile.
 */
#include "SimFileCommands.h"

#include "common/textLines.h"
#include "common/dateTime.h"
#include "common/wholeNumber.h"

#include <vector>

namespace quorral::sim {

namespace {

// Copies the pieces into strings of their own, so they do not depend on the text behind `items`.
std::vector<std::string> fields(std::string_view items) {
    const auto pieces = splitFields(items);
    return {pieces.begin(), pieces.end()};
}

// Only plain digits pass, so "-1", "+5" and " 7" are turned down before the parser sees them.
std::optional<std::uint64_t> number(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const auto value = tryParseInteger(text);
    if (!value || *value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

// pathOf() throws for an unknown address, so the folder kept in the state must exist. It stays
// valid once set, because the file system's remove() refuses folders.
SimReply location(const SimState& state, char item, int disk, std::uint32_t folder) {
    return SimReply::text(std::string("#D,") + item + "," + std::to_string(disk) + "," + std::to_string(folder) + "," +
                          state.files.pathOf(folder) + ";");
}

SimReply changeFolder(SimState& state, const std::vector<std::string>& f) {
    const auto disk = number(f[1]);
    const auto folder = number(f[2]);
    // The range test comes before the casts: without it, folder 0x100000002 would be cut down to 2
    // and could name another entry. The folder must also lie on the disk named in the command.
    if (!disk || !folder || *folder > 0xFFFFFFFFULL || !state.files.isFolder(static_cast<std::uint32_t>(*folder)) ||
        state.files.diskOf(static_cast<std::uint32_t>(*folder)) != static_cast<int>(*disk)) {
        return SimReply::text("#D,d,?;");
    }
    state.workingDisk = static_cast<int>(*disk);
    state.workingFolder = static_cast<std::uint32_t>(*folder);
    return SimReply::text("#D,d;");
}

// The audio address counts only when the recording has an audio name. Once the recording is no
// longer active, neither file is held, so deleteFile() may remove it and fileState() reports it
// closed.
bool isBeingRecorded(const SimState& state, std::uint32_t address) {
    const auto& rec = state.recording;
    return rec && rec->active && (address == rec->loggerAddress || (rec->audioName && address == rec->audioAddress));
}

SimReply deleteFile(SimState& state, const std::string& name) {
    const auto found = state.files.find(state.workingFolder, name);
    // The name is looked up in the working folder only, so a file elsewhere must be reached with a
    // folder change first.
    if (!found || found->folder || isBeingRecorded(state, found->address)) return SimReply::text("#D,e,?;");
    state.files.remove(state.workingFolder, name);
    return SimReply::text("#D,e;");
}

SimReply fileState(const SimState& state, const std::vector<std::string>& f) {
    // "#D,R,<disk>,<address>,0,0;": "#D,R,<disk>,<address>,<size>,<closed>;",
    // closed 0 while the file is being recorded and 1 once it is complete;
    // "#D,R,?;" when the address names no file.
    const auto address = number(f[2]);
    if (!number(f[1]) || !address || *address > 0xFFFFFFFFULL) return SimReply::text("#D,R,?;");
    const auto at = static_cast<std::uint32_t>(*address);
    const auto entry = state.files.entry(at);
    if (!entry || entry->folder) return SimReply::text("#D,R,?;");
    // Disk and address are echoed as they were sent, so leading zeros come back unchanged.
    return SimReply::text("#D,R," + f[1] + "," + f[2] + "," + std::to_string(entry->size) + "," +
                          (isBeingRecorded(state, at) ? "0" : "1") + ";");
}

// Only malformed numbers are refused with "?". An address that names nothing gives a counted reply
// with an empty payload, just like a read of length 0.
SimReply readData(SimState& state, const std::vector<std::string>& f) {
    // "#D,r,<0>,<address>,<offset>,<length>;"
    const auto address = number(f[2]);
    const auto offset = number(f[3]);
    const auto length = number(f[4]);
    if (!address || !offset || !length || *address > 0xFFFFFFFFULL) return SimReply::text("#D,r,?;");
    // The instrument reads whole 16-bit words: an odd offset starts one byte early.
    const std::uint64_t aligned = *offset & ~1ULL;
    // The head carries the aligned offset, so the reader can tell that the data starts a byte
    // before the one it asked for.
    const std::string head = "#D,r," + f[1] + "," + f[2] + "," + std::to_string(aligned) + ",";
    Bytes payload;
    // Without this test, length 0 at an odd offset would still fetch the one byte added by the
    // alignment.
    if (*length > 0) {
        // The length grows by the byte the start moved back, so the end stays put: offset 5 with
        // length 10 reads 11 bytes from 4, up to and including byte 14.
        if (auto data =
                state.files.read(static_cast<std::uint32_t>(*address), aligned, *length + (*offset - aligned))) {
            payload = std::move(*data);
        }
    }
    return SimReply::counted(head, payload);
}

// Unlike currentName(), this does not ask whether the recording is still active, so the last file
// is reported after it ends. The bare head is the answer when there is no recording, no audio
// file, or the file has since been deleted.
SimReply currentFile(const SimState& state, bool audio) {
    const char* head = audio ? "#D,W" : "#D,L";
    const auto& rec = state.recording;
    if (!rec || (audio && !rec->audioName)) return SimReply::text(std::string(head) + ";");
    const std::uint32_t address = audio ? rec->audioAddress : rec->loggerAddress;
    const auto entry = state.files.entry(address);
    const auto offset = state.files.entryOffset(rec->folder, address);
    if (!entry || !offset) return SimReply::text(std::string(head) + ";");
    return SimReply::text(std::string(head) + "," + entry->name + "," + std::to_string(entry->size) + "," +
                          std::to_string(address) + ",0," + std::to_string(*offset) + ";");
}

SimReply currentName(const SimState& state, bool audio) {
    const std::string head = audio ? "#7,LW" : "#7,LB";
    const auto& rec = state.recording;
    if (!rec || !rec->active || (audio && !rec->audioName)) return SimReply::text(head + ";");
    const std::string& name = audio ? *rec->audioName : rec->loggerName;
    // Cuts at the first dot, so "L0001.KVL" is reported as "L0001"; a name without a dot is kept
    // whole.
    return SimReply::text(head + "," + name.substr(0, name.find('.')) + ";");
}

SimReply writeFile(SimState& state, const SimCommand& command, const std::vector<std::string>& f, DateTime created) {
    // "#D,w,<name>,<length>,2;" followed by the file's bytes
    const std::string& name = f[1];
    // An unreadable length is an empty optional, which differs from every size, so it is refused
    // by the same comparison as a wrong one.
    if (!SimFileSystem::validName(name, false) || state.files.find(state.workingFolder, name) ||
        number(f[2]) != command.payload.size()) {
        return SimReply::text("#D,w,?;");
    }
    // Directory entries hold no dates before 1980, and addFile() throws on them. An instrument
    // clock set earlier therefore gives 1980-01-01 instead of an exception.
    created.microsecond = 0;
    if (created.year < 1980) created = DateTime{1980, 1, 1};
    state.files.addFile(state.workingFolder, name, command.payload.size(), created,
                        SimContent::literal(command.payload));
    return SimReply::text("#D,w;");
}

}  // namespace

// Works from the head alone, before the payload is there. Dropping "#D," and the final ";" turns
// "#D,w,A.KVL,12,2;" into "w,A.KVL,12,2", whose third field gives 12. Other commands, unreadable
// lengths and lengths from 2^31 on give 0, meaning no payload to wait for.
std::size_t fileWritePayloadLength(std::string_view head) {
    if (head.substr(0, 5) != "#D,w,") return 0;
    std::string_view items = head.substr(3);
    if (!items.empty() && items.back() == ';') items.remove_suffix(1);
    const auto f = fields(items);
    if (f.size() < 3) return 0;
    const auto length = number(f[2]);
    return length && *length < (1ULL << 31) ? static_cast<std::size_t>(*length) : 0;
}

SimReply handleFileCommand(SimState& state, const SimCommand& command, const SimNow& now) {
    const std::string& head = command.head;
    if (head == "#7,LW;" || head == "#7,LB;") return currentName(state, head == "#7,LW;");
    if (head == "#D,d,?;") return location(state, 'd', state.workingDisk, state.workingFolder);
    if (head == "#D,s,?;") return location(state, 's', state.setupDisk, state.setupFolder);
    if (head == "#D,L;" || head == "#D,W;") return currentFile(state, head == "#D,W;");
    const auto f = fields(command.items());
    if (command.group() == 'D' && !f.empty()) {
        if (f[0] == "d" && f.size() == 3) return changeFolder(state, f);
        if (f[0] == "e" && f.size() == 2) return deleteFile(state, f[1]);
        if (f[0] == "r" && f.size() == 5) return readData(state, f);
        if (f[0] == "R" && f.size() == 5) return fileState(state, f);
        if (f[0] == "w" && f.size() == 4) return writeFile(state, command, f, now.wall);
    }
    // Unknown commands and known letters with the wrong number of fields both end here.
    return SimReply::text(questionReply(head));
}

}  // namespace quorral::sim
