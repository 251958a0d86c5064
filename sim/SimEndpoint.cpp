/*
 * Carries commands and replies between a host and a simulated device at the pace of a link
 * profile. A write waits out its transfer time, is joined into commands and runs them at once;
 * their replies are cut into queued packets, which reads then take one by one when their time has
 * come. The link state, including the queue, plug state and session, is guarded by one mutex, and
 * waits run on the simulated clock. Plug events are reported only after that mutex is released, so
 * a listener may call back into the endpoint.
 */
#include "SimEndpoint.h"

#include "Device/Disconnected.h"

#include <libusb.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quorral::sim {

namespace {

// Reads that follow each other closer than this keep the link's pace: the
// next packet is timed from the end of the one before, not from the read.
constexpr SimTime kBackToBack = std::chrono::milliseconds(1);

}  // namespace

// The reader is built from the member, not from the parameter, which has already been moved from.
// This relies on device_ being declared before reader_.
SimEndpoint::SimEndpoint(std::shared_ptr<SimDevice> device, std::shared_ptr<SimClock> clock, SimLinkProfile profile)
    : device_(std::move(device)), clock_(std::move(clock)), profile_(std::move(profile)), reader_(*device_) {}

std::optional<int> SimEndpoint::get_buffer_size() const {
    std::lock_guard guard(mutex_);
    return profile_.bufferSize;
}

// Ties each transfer to one plug session and shares ownership of the endpoint, so the endpoint
// lives at least as long as its views.
class SimEndpoint::SessionView : public EndPoint {
public:
    SessionView(std::shared_ptr<SimEndpoint> endpoint, UsbDeviceIdentity session)
        : endpoint_(std::move(endpoint)), session_(std::move(session)) {}
    void write(std::string_view data, int) override { endpoint_->writeIn(session_, data); }
    Bytes read(int, int timeout) override { return endpoint_->readIn(session_, timeout); }
    std::optional<int> get_buffer_size() const override { return endpoint_->get_buffer_size(); }

private:
    std::shared_ptr<SimEndpoint> endpoint_;
    UsbDeviceIdentity session_;
};

std::shared_ptr<EndPoint> SimEndpoint::sessionView(std::shared_ptr<SimEndpoint> endpoint, UsbDeviceIdentity session) {
    if (!endpoint || !session) throw std::invalid_argument("a session view needs its endpoint and session");
    return std::make_shared<SessionView>(std::move(endpoint), std::move(session));
}

// A null session matches whichever one is current, so direct use of the endpoint works again after
// a replug, unlike a view.
void SimEndpoint::write(std::string_view data, int) { writeIn(nullptr, data); }

void SimEndpoint::writeIn(const UsbDeviceIdentity& session, std::string_view data) {
    std::unique_lock lock(mutex_);
    if (!liveLocked(session)) throw Disconnected();
    SimTime cost{0};
    for (std::size_t at = 0; at < data.size(); at += kPacketSize) {
        // Each packet is charged by itself: 100 bytes cost one packet of 64 and one of 36.
        cost += profile_.packetTime(std::min(kPacketSize, data.size() - at));
    }
    if (cost.count() > 0) {
        clock_->waitUntil(lock, changed_, clock_->now() + cost, [&] { return !liveLocked(session); });
        // The session may have ended during the wait. Checking again before feeding the reader
        // keeps these bytes from reaching the device, or from mixing into a newer session.
        if (!liveLocked(session)) throw Disconnected();
    }
    reader_.feed(data, completed_);
    for (const auto& command : completed_) {
        process(command);
        if (!plugged_) {  // a fault took the device away
            // The session is copied before unlocking, since another thread may replug at once and
            // replace it. Later commands of this piece are dropped, yet the write itself returns
            // normally; the next transfer is the one that fails.
            const auto ended = session_;
            lock.unlock();
            notifyPlug(false, ended);
            return;
        }
    }
}

// Runs under mutex_. Both traffic entries carry the time the command was carried out, so reply
// latency and transfer time do not show in the record. The recorded reply is the one left after
// any fault has altered it.
void SimEndpoint::process(const SimCommand& command) {
    const SimTime now = clock_->now();
    traffic_.add({SimTrafficEntry::Kind::Command, now, command.head, command.payload});
    const auto fault = faults_.take(command.head);
    std::optional<SimReply> reply;
    if (fault && fault->replacesCommand()) {
        switch (fault->kind) {
            case SimFaultKind::Question: reply = SimReply::text(questionReply(command.head)); break;
            case SimFaultKind::Replace: reply = SimReply::text(fault->text); break;
            case SimFaultKind::Unplug: unplugLocked(); return;
            default: break;  // silence
        }
    } else {
        try {
            reply = device_->handle(command);
        } catch (const std::exception&) {
            reply = SimReply::text(questionReply(command.head));
        }
        if (reply && fault) SimFaults::apply(*fault, *reply);
    }
    if (!reply) return;
    traffic_.add({SimTrafficEntry::Kind::Reply, now, reply->bytes, {}});
    enqueue(std::move(*reply), fault, now);
}

// Cuts a reply into packets that share one ready time; transfer times are added later, when a read
// reaches them. A reply of 130 bytes becomes 64, 64 and 2.
void SimEndpoint::enqueue(SimReply&& reply, const std::optional<SimFaultRule>& fault, SimTime now) {
    SimTime readyAt = now + profile_.replyLatency;
    if (fault && fault->kind == SimFaultKind::Delay) readyAt += fault->delay;
    constexpr std::size_t kNever = static_cast<std::size_t>(-1);
    std::size_t unplugAt = kNever;
    if (fault && fault->kind == SimFaultKind::Unplug && fault->bytes) unplugAt = *fault->bytes;
    Bytes& bytes = reply.bytes;
    std::size_t queued = 0;
    auto marker = [&] {
        // The unplug falls on a packet boundary, at the first one where enough bytes are queued.
        // With a limit of 70 in a 130-byte reply, it comes after 128 bytes, before the last
        // packet. A limit beyond the reply's length adds no marker, and the device stays plugged
        // in.
        if (unplugAt != kNever && queued >= unplugAt) {
            queue_.push_back(Packet{{}, readyAt, std::nullopt, true});
            unplugAt = kNever;
        }
    };
    // The size is taken before the loop because a short reply's bytes are moved into its packet,
    // after which their size can't be relied on.
    const std::size_t size = bytes.size();
    for (std::size_t at = 0; at < size; at += kPacketSize) {
        marker();
        // A reply of one packet is that packet: it is handed over, not copied.
        queue_.push_back(Packet{size <= kPacketSize ? std::move(bytes) : bytes.substr(at, kPacketSize), readyAt,
                                std::nullopt, false});
        queued += std::min(kPacketSize, size - at);
    }
    marker();
    // A full last packet does not show that the reply has ended, so a zero-length one may follow:
    // after 128 bytes, but not after 130. An empty reply queues nothing.
    const bool fullLast = size > 0 && size % kPacketSize == 0;
    if (fullLast &&
        (profile_.zlp == SimZlp::Always || (profile_.zlp == SimZlp::Text && reply.kind == SimReply::Kind::Text))) {
        queue_.push_back(Packet{{}, readyAt, std::nullopt, false});
    }
    ++queueVersion_;
    changed_.notify_all();
}

Bytes SimEndpoint::read(int, int timeout) { return readIn(nullptr, timeout); }

Bytes SimEndpoint::readIn(const UsbDeviceIdentity& session, int timeout) {
    std::unique_lock lock(mutex_);
    if (!liveLocked(session)) throw Disconnected();
    SimTime deadline =
        clock_->now() + (timeout > 0 ? SimTime(std::chrono::milliseconds(timeout)) : SimTime(std::chrono::hours(24)));
    bool retried = false;
    for (;;) {
        if (!liveLocked(session)) throw Disconnected();
        const SimTime now = clock_->now();
        if (!queue_.empty()) {
            Packet& packet = queue_.front();
            if (packet.unplug) {
                unplugLocked();
                const auto ended = session_;
                lock.unlock();
                notifyPlug(false, ended);
                throw Disconnected();
            }
            // A packet is scheduled once, when a read first finds it at the front. If the last one
            // was complete at 5.0 ms and this read comes at 5.4 ms, its transfer starts at 5.0 ms,
            // or when its reply is ready if that is later; after a longer pause it starts no
            // earlier than the read.
            if (!packet.availableAt) {
                const bool backToBack = lastDelivered_ && now - *lastDelivered_ <= kBackToBack;
                const SimTime begin = std::max(packet.readyAt, backToBack ? *lastDelivered_ : now);
                packet.availableAt = begin + profile_.packetTime(packet.data.size());
            }
            if (*packet.availableAt <= now) {
                // Remembers when the transfer was complete rather than when it was picked up, so
                // small delays in the host do not add up over a long reply.
                lastDelivered_ = *packet.availableAt;
                Bytes data = std::move(packet.data);
                queue_.pop_front();
                return data;
            }
            if (*packet.availableAt <= deadline) {
                clock_->waitUntil(lock, changed_, *packet.availableAt, [&] { return !liveLocked(session); });
                continue;
            }
        }
        // Reached with an empty queue or a front packet due after the deadline. New packets matter
        // only in the first case; behind a late front packet they can't be delivered sooner. That
        // packet stays queued with its time fixed, so a later read can still get it.
        const std::uint64_t seen = queueVersion_;
        const bool empty = queue_.empty();
        clock_->waitUntil(lock, changed_, deadline,
                          [&] { return !liveLocked(session) || (empty && queueVersion_ != seen); });
        if (!liveLocked(session)) throw Disconnected();
        if (clock_->now() < deadline) continue;  // something arrived
        // The deadline is extended at most once per read, and a packet that falls due within the
        // extension is still delivered.
        if (!retried && profile_.timeoutRetry.count() > 0) {
            retried = true;
            deadline += profile_.timeoutRetry;
            continue;
        }
        throw UsbError(LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT");
    }
}

// Needs mutex_ held, and leaves session_ as it was so the caller can name the session that ended.
// Waiting transfers are woken to find it gone. The caller must call notifyPlug() after unlocking.
void SimEndpoint::unplugLocked() {
    if (!plugged_) return;
    plugged_ = false;
    queue_.clear();
    reader_.reset();
    traffic_.add({SimTrafficEntry::Kind::Unplug, clock_->now(), {}, {}});
    ++queueVersion_;
    changed_.notify_all();
}

void SimEndpoint::unplug() {
    UsbDeviceIdentity session;
    {
        std::lock_guard guard(mutex_);
        if (!plugged_) return;
        unplugLocked();
        session = session_;
    }
    notifyPlug(false, session);
}

void SimEndpoint::replug() {
    UsbDeviceIdentity session;
    {
        std::lock_guard guard(mutex_);
        if (plugged_) return;
        plugged_ = true;
        // Sessions are compared by object, not by value, so a fresh object is enough to make views
        // of the old session fail for good.
        session_ = std::make_shared<const int>(0);
        session = session_;
        queue_.clear();
        reader_.reset();
        lastDelivered_.reset();
        traffic_.add({SimTrafficEntry::Kind::Replug, clock_->now(), {}, {}});
    }
    notifyPlug(true, session);
}

UsbDeviceIdentity SimEndpoint::plugSession() const {
    std::lock_guard guard(mutex_);
    return session_;
}

void SimEndpoint::setPlugListener(PlugListener listener) {
    std::lock_guard guard(listenerMutex_);
    listener_ = std::move(listener);
}

// The listener is copied and then called with no lock held, so it may replace itself or query the
// endpoint without a deadlock.
void SimEndpoint::notifyPlug(bool plugged, const UsbDeviceIdentity& session) {
    PlugListener listener;
    {
        std::lock_guard guard(listenerMutex_);
        listener = listener_;
    }
    if (listener) listener(plugged, session);
}

bool SimEndpoint::plugged() const {
    std::lock_guard guard(mutex_);
    return plugged_;
}

void SimEndpoint::setProfile(SimLinkProfile profile) {
    std::lock_guard guard(mutex_);
    // A packet already scheduled keeps its time; those still unscheduled use the new packet times
    // but keep the ready time they were queued with.
    profile_ = std::move(profile);
}

SimLinkProfile SimEndpoint::profile() const {
    std::lock_guard guard(mutex_);
    return profile_;
}

std::size_t SimEndpoint::pendingPackets() const {
    std::lock_guard guard(mutex_);
    // Unplug markers are left out, as they stand for an event and not for a transfer.
    return std::count_if(queue_.begin(), queue_.end(), [](const Packet& p) { return !p.unplug; });
}

}  // namespace quorral::sim
