#pragma once
// The link of one instrument in a slot of a docking station. Every docked
// instrument of a station shares the station's own link (the traffic-logging
// link over its USB link); this link wraps each command and each read in the
// station's framing:
//
//   "#@0,W,<serial>,?;"            free space -> "#W,<serial>,<free>;" ("#W,?;": not docked)
//   "#@0,W,<serial>,<len>;" + cmd  forward     -> "#W,<serial>;"
//   "#@0,R,<serial>,2048;"         read        -> "#R,<serial>,<count>;" + count bytes ("#R,?...": not docked)
//
// The instrument object, its command set and identification use it like
// the link of a directly attached instrument. The shared link's lock
// serialises every exchange on the station; `dock_mutex` is taken after it
// and given back after it.
//
// The station keeps what the instrument sends until it is asked for it, so
// that the rest of a reply an exchange gave up on (a late reply, bytes
// beyond the reply) would open the reply of the next one. Once an exchange
// on this link has failed or ended early, or the opening exchange or a
// clearing left something behind, the first write of the next transaction
// therefore first asks for what is waiting and drops it. A healthy
// exchange sends the framing alone: free-space question, forward, command,
// read cycles.
#include "Device/ConnectionInterface.h"
#include "Device/pause.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quorral {

// What a docked link uses of its surroundings; every member may be left empty.
struct DockedLinkEnvironment {
    // The 0.5 s pauses between read cycles; empty: sleep.
    Pause pause;
    // The clock of a read's wait limit; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Resets the station's USB device (a failed first read of a cycle);
    // empty: rst through the Windows USB access library.
    std::function<void(unsigned id)> reset;
};

class dockedConnection : public ConnectionInterface {
public:
    static constexpr int dockBufferSize = 2048;
    static constexpr int openingWriteTimeout = 100;
    static constexpr int packetTimeout = 1000;
    static constexpr int acknowledgementReads = 6;
    static constexpr std::chrono::milliseconds cyclePause{500};
    // At most this many read requests drop what was waiting before a
    // command (2048 bytes each); an instrument that sends more than that
    // unasked gets its command all the same.
    static constexpr int staleReadRequests = 16;
    // Packets ahead of the station's answer that are dropped before the
    // request counts as unanswered.
    static constexpr int stalePackets = 64;

    // Logs "Creating docked connection for serial <serial>", then the
    // opening exchange: a read request (100 ms) and one packet read and
    // dropped (1000 ms), in a transaction of its own. Failures of the shared
    // link pass on.
    dockedConnection(std::shared_ptr<ConnectionInterface> interface, std::string serial,
                     DockedLinkEnvironment environment = {});

    UsbDevicePtr dev() const override { return dev_; }
    const std::string& serial() const { return serial_; }
    const std::shared_ptr<ConnectionInterface>& connectionInterface() const { return connectionInterface_; }

    // The shared link first, then dock_mutex; given back in the same order.
    void begin_transaction() override;
    void end_transaction() override;

    // Forwards one command once the station reports room for it and
    // returns when the station has taken it; the first write of a
    // transaction after a spoilt exchange drops what the instrument had
    // sent before. Fails with Disconnected when the instrument is not
    // docked, with "write dock fail" for another answer, too little room or
    // no acknowledgement within six packets.
    void write(std::string_view command, int timeout = 1000, bool add_to_Log = true) override;
    // Everything the instrument has sent, over as many read requests as it
    // takes; empty when nothing came.
    Bytes read(int timeout = 1000) override;
    // Drops what is left on the station's link from this instrument's
    // exchanges and what the instrument has waiting at the station. The
    // station is held only for those read requests: its link's own
    // draining, which ends with a read that times out, would hold every
    // other instrument of the station for that time. The station's answer
    // that nothing is waiting leaves the link clean: the next exchange
    // does not drain first.
    void clear_queue() override;

    // Resets USB device `id` through the Windows USB access library, loaded
    // by its full path from the asset folder. Throws where there is no such
    // library (every system but Windows).
    static void rst(unsigned id);

private:
    bool held() const { return held_.load(); }
    void requireTransaction(const char* what) const;
    std::string readRequest() const;
    // The first packet of a read cycle; a failure resets the station's
    // device and counts as an empty packet.
    Bytes firstPacket(int timeout);
    // The bodies of write and read, behind their transaction check.
    void forward(std::string_view command, int timeout, bool add_to_Log);
    Bytes gather(int timeout);
    // Read requests until the station has nothing waiting from the
    // instrument (at most staleReadRequests); what came is dropped, and so
    // are packets that come ahead of the station's answer. True when the
    // station said so ("#R,<serial>,0;"); false when the requests ran out
    // or an answer left doubt.
    bool dropWaitingOutput();
    // Runs one step of an exchange; a failure marks the link as possibly
    // holding leftovers and passes on.
    template <typename F>
    auto markedOnFailure(F&& step);

    std::shared_ptr<ConnectionInterface> connectionInterface_;
    std::string serial_;
    UsbDevicePtr dev_;
    DockedLinkEnvironment environment_;
    std::mutex dock_mutex_;
    std::atomic<bool> held_{false};
    // The fields below are used only while the link is held.
    // The station or its link may hold bytes no exchange asked for: set by
    // an exchange that failed or ended early, and by an opening exchange or
    // clearing that left doubt; cleared by a drain that ends clean.
    bool mayHoldLeftovers_ = false;
    // Set by begin_transaction, cleared by the first write.
    bool firstWrite_ = false;
    // Exceptions under way when the transaction began: more at its end mean
    // the exchange is ending by a failure.
    int failuresAtBegin_ = 0;
};

}  // namespace quorral
