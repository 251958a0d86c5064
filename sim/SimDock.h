#pragma once
// A simulated docking station: one USB device with slots, each of which may
// hold a simulated instrument. It answers its own identity ("#1,N?;",
// "#1,U?;", "#7,US;") and the station framing, and forwards the framed
// commands to the docked instruments:
//
//   "#@0,7,UL;"                   -> "#7,UL,<serial or 0>,...;"
//   "#@0,R,<serial>,<n>;"         -> "#R,<serial>,<count>;" + up to n waiting bytes ("#R,?;": not docked)
//   "#@0,W,<serial>,?;"           -> "#W,<serial>,<free>;" ("#W,?;": not docked)
//   "#@0,W,<serial>,<len>;" + len bytes of command -> "#W,<serial>;" ("#W,?;": not docked)
//
// Instruments can be taken out of their slots and put back at any time from
// any thread. Each slot keeps the record of the commands forwarded to its
// instrument and the instrument's replies, and the instrument's faults.
#include "SimClock.h"
#include "SimCommandReader.h"
#include "SimDevice.h"
#include "SimFaults.h"
#include "SimInstrument.h"
#include "SimTraffic.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorral::sim {

class SimDock : public SimDevice {
public:
    // Room reported for a forwarded command.
    static constexpr std::size_t kFreeSpace = 65536;

    // `slots` in slot order; every instrument starts docked.
    SimDock(std::string serial, std::string subtype, std::vector<std::shared_ptr<SimInstrument>> slots);

    std::size_t payloadLength(std::string_view head) const override;
    std::optional<std::size_t> commaHeadLength(std::string_view buffer) const override;
    std::optional<SimReply> handle(const SimCommand& command) override;

    const std::string& serial() const { return serial_; }
    const std::string& subtype() const { return subtype_; }

    // Takes the instrument out of its slot (its waiting output is lost) or
    // puts it back. False when no slot of this station belongs to that serial.
    bool undock(std::string_view serial);
    bool dock(std::string_view serial);
    bool docked(std::string_view serial) const;
    bool holds(std::string_view serial) const;
    // The slot serials, "0" for an empty slot, as the slot answer lists them.
    std::vector<std::string> slotList() const;
    // The instruments of the slots, docked or not.
    std::vector<std::shared_ptr<SimInstrument>> instruments() const;
    // The forwarded traffic and the faults of a slot's instrument; throws
    // std::out_of_range for a serial of no slot.
    SimTraffic& traffic(std::string_view serial);
    SimFaults& faults(std::string_view serial);

private:
    struct Slot {
        std::shared_ptr<SimInstrument> instrument;
        bool docked = true;
        Bytes output;
        std::unique_ptr<SimCommandReader> reader;
        std::unique_ptr<SimFaults> faults;
        std::unique_ptr<SimTraffic> traffic;
    };

    Slot* slotLocked(std::string_view serial);
    const Slot* slotLocked(std::string_view serial) const;
    SimReply forward(Slot& slot, const Bytes& command);
    void carryOut(Slot& slot, const SimCommand& command);

    const std::string serial_;
    const std::string subtype_;
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
};

}  // namespace quorral::sim
