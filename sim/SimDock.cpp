/*
 * Simulates a station that answers for itself and relays framed commands to the instruments in its
 * slots. A forwarded write runs through the slot's reader and then the instrument, and is merely
 * acknowledged; what the instrument answers piles up in the slot's output until the host fetches
 * it with a framed read. One mutex covers the slots for the whole of a framed command, so taking
 * an instrument out from another thread happens before or after such a command, not within it.
 */
#include "SimDock.h"

#include "common/textLines.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace quorral::sim {

namespace {

// The comma-separated fields of a "#@0,..." head between "#@0," and ";".
std::vector<std::string_view> framedFields(std::string_view head) {
    // Both tests together guarantee at least five characters ("#@0,;"), so the subtraction cannot
    // wrap around. An empty result tells the caller that the head is not framed.
    if (!head.starts_with("#@0,") || !head.ends_with(";")) return {};
    return splitFields(head.substr(4, head.size() - 5));
}

// Accepts a number only if it fills the whole text: "12a" stops at the "a" and "" has no digits,
// so both give nothing, as does a value too large for size_t.
std::optional<std::size_t> number(std::string_view text) {
    std::size_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

SimDock::SimDock(std::string serial, std::string subtype, std::vector<std::shared_ptr<SimInstrument>> slots)
    : serial_(std::move(serial)), subtype_(std::move(subtype)) {
    for (auto& instrument : slots) {
        if (!instrument) throw std::invalid_argument("an empty slot needs no instrument");
        Slot slot;
        // The reader must be built from the instrument before the pointer is moved into the slot
        // below; after the move there would be nothing to dereference.
        slot.reader = std::make_unique<SimCommandReader>(*instrument);
        slot.faults = std::make_unique<SimFaults>();
        slot.traffic = std::make_unique<SimTraffic>();
        slot.instrument = std::move(instrument);
        slots_.push_back(std::move(slot));
    }
}

// "#@0,W,123,10;" announces 10 raw bytes. The free-space query has "?" in that field, which is not
// a number, so it counts as a plain command with no payload.
std::size_t SimDock::payloadLength(std::string_view head) const {
    const auto fields = framedFields(head);
    if (fields.size() == 3 && fields[0] == "W") return number(fields[2]).value_or(0);
    return 0;
}

std::optional<std::size_t> SimDock::commaHeadLength(std::string_view) const { return std::nullopt; }

// The caller holds mutex_. An undocked instrument is still found, because its slot stays reserved
// for it; callers that need it present check the docked flag themselves.
SimDock::Slot* SimDock::slotLocked(std::string_view serial) {
    for (auto& slot : slots_) {
        if (slot.instrument->serial() == serial) return &slot;
    }
    return nullptr;
}

const SimDock::Slot* SimDock::slotLocked(std::string_view serial) const {
    return const_cast<SimDock*>(this)->slotLocked(serial);
}

std::optional<SimReply> SimDock::handle(const SimCommand& command) {
    const std::string& head = command.head;
    if (head == "#1,N?;") return SimReply::text("#1,N" + serial_ + ";");
    if (head == "#1,U?;") return SimReply::text("#1,U346;");
    if (head == "#7,US;") return SimReply::text("#7,US," + subtype_ + ";");
    // The identity answers above need no lock, since they read only constant members. Unframed
    // heads that are not among them are refused here.
    const auto fields = framedFields(head);
    if (fields.empty()) return SimReply::text(questionReply(head));

    std::lock_guard guard(mutex_);
    if (fields.size() == 2 && fields[0] == "7" && fields[1] == "UL") {
        std::string answer = "#7,UL";
        for (const auto& slot : slots_) answer += "," + (slot.docked ? slot.instrument->serial() : std::string("0"));
        return SimReply::text(answer + ";");
    }
    if (fields.size() == 3 && fields[0] == "R") {
        Slot* slot = slotLocked(fields[1]);
        if (!slot || !slot->docked) return SimReply::text("#R,?;");
        const std::size_t wanted = number(fields[2]).value_or(0);
        // Hands over no more than is waiting and removes just that much: with 100 bytes waiting, a
        // request for 64 gets "#R,<serial>,64;" and leaves 36 for the next read. An unreadable
        // count is taken as 0, which gives an empty payload and consumes nothing.
        const std::size_t count = std::min(wanted, slot->output.size());
        const Bytes bytes = slot->output.substr(0, count);
        slot->output.erase(0, count);
        return SimReply::counted("#R," + slot->instrument->serial() + ",", bytes);
    }
    if (fields.size() == 3 && fields[0] == "W") {
        Slot* slot = slotLocked(fields[1]);
        if (!slot || !slot->docked) return SimReply::text("#W,?;");
        const std::string serial = slot->instrument->serial();
        if (fields[2] == "?") return SimReply::text("#W," + serial + "," + std::to_string(kFreeSpace) + ";");
        return forward(*slot, command.payload);
    }
    return SimReply::text(questionReply(head));
}

// The slot's reader keeps an unfinished command between writes, so one write may complete none,
// one or several. The acknowledgement says nothing about the instrument's reply. If a fault
// undocks the instrument midway, the commands after it are dropped and the write is answered as
// for an empty slot.
SimReply SimDock::forward(Slot& slot, const Bytes& command) {
    for (const auto& complete : slot.reader->feed(command)) {
        carryOut(slot, complete);
        if (!slot.docked) return SimReply::text("#W,?;");
    }
    return SimReply::text("#W," + slot.instrument->serial() + ";");
}

// Runs one command under the mutex held by handle(). A fault either takes the place of the
// instrument, which then never sees the command, or alters the reply it gave. The command is
// recorded first, so it shows up in the traffic even when nothing answers.
void SimDock::carryOut(Slot& slot, const SimCommand& command) {
    const SimTime now = slot.instrument->clock()->now();
    slot.traffic->add({SimTrafficEntry::Kind::Command, now, command.head, command.payload});
    const auto fault = slot.faults->take(command.head);
    std::optional<SimReply> reply;
    if (fault && fault->replacesCommand()) {
        switch (fault->kind) {
            case SimFaultKind::Question: reply = SimReply::text(questionReply(command.head)); break;
            case SimFaultKind::Replace: reply = SimReply::text(fault->text); break;
            case SimFaultKind::Unplug:
                slot.docked = false;
                slot.output.clear();
                slot.reader->reset();
                slot.traffic->add({SimTrafficEntry::Kind::Unplug, now, {}, {}});
                return;
            default: break;  // silence
        }
    } else {
        try {
            reply = slot.instrument->handle(command);
        } catch (const std::exception&) {
            // An exception from the instrument becomes a refusal, so it does not escape through
            // the station to the host's write.
            reply = SimReply::text(questionReply(command.head));
        }
        if (reply && fault) SimFaults::apply(*fault, *reply);
    }
    if (!reply) return;
    slot.traffic->add({SimTrafficEntry::Kind::Reply, now, reply->bytes, {}});
    slot.output += reply->bytes;
}

// Besides the waiting output, a half-received command is discarded; otherwise its first part would
// be joined to the first bytes sent after docking again. Undocking twice still returns true but
// records a single event.
bool SimDock::undock(std::string_view serial) {
    std::lock_guard guard(mutex_);
    Slot* slot = slotLocked(serial);
    if (!slot) return false;
    if (slot->docked) {
        slot->docked = false;
        slot->output.clear();
        slot->reader->reset();
        slot->traffic->add({SimTrafficEntry::Kind::Unplug, slot->instrument->clock()->now(), {}, {}});
    }
    return true;
}

bool SimDock::dock(std::string_view serial) {
    std::lock_guard guard(mutex_);
    Slot* slot = slotLocked(serial);
    if (!slot) return false;
    // Nothing needs clearing here, because leaving the slot has already emptied the output and
    // reset the reader.
    if (!slot->docked) {
        slot->docked = true;
        slot->traffic->add({SimTrafficEntry::Kind::Replug, slot->instrument->clock()->now(), {}, {}});
    }
    return true;
}

bool SimDock::docked(std::string_view serial) const {
    std::lock_guard guard(mutex_);
    const Slot* slot = slotLocked(serial);
    return slot && slot->docked;
}

bool SimDock::holds(std::string_view serial) const {
    std::lock_guard guard(mutex_);
    return slotLocked(serial) != nullptr;
}

std::vector<std::string> SimDock::slotList() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> list;
    for (const auto& slot : slots_) list.push_back(slot.docked ? slot.instrument->serial() : "0");
    return list;
}

std::vector<std::shared_ptr<SimInstrument>> SimDock::instruments() const {
    std::lock_guard guard(mutex_);
    std::vector<std::shared_ptr<SimInstrument>> out;
    for (const auto& slot : slots_) out.push_back(slot.instrument);
    return out;
}

SimTraffic& SimDock::traffic(std::string_view serial) {
    std::lock_guard guard(mutex_);
    Slot* slot = slotLocked(serial);
    if (!slot) throw std::out_of_range("no slot holds " + std::string(serial));
    // The reference stays valid after the lock is released: the record is held by pointer, and
    // slots are neither added nor removed after construction. The lock covers only the lookup.
    return *slot->traffic;
}

SimFaults& SimDock::faults(std::string_view serial) {
    std::lock_guard guard(mutex_);
    Slot* slot = slotLocked(serial);
    if (!slot) throw std::out_of_range("no slot holds " + std::string(serial));
    return *slot->faults;
}

}  // namespace quorral::sim
