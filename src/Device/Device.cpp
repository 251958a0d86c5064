/*
 * Brings one instrument up, polls it in one-second slots and takes it down once. Construction gets
 * the serial and the command set, startLoop() starts the measurement and then the poller thread,
 * and the poller gathers the replies into a Measurement for the recent-values store. Stopping goes
 * through destroyEvent_, which the loop tests between polls and hands to its waits. When a poll
 * throws Disconnected the poller runs the teardown itself, so disconnected() must work both on
 * that thread and on others.
 */
#include "Device/Device.h"

#include "common/exitFlag.h"

#include "Device/Disconnected.h"
#include "Device/connectionFactory.h"
#include "Device/serialWait.h"
#include "Measurement/measurement.h"
#include "Measurement/recentValues.h"
#include "config.h"
#include "logger.h"
#include "common/threadName.h"
#include "common/truthy.h"
#include "common/wholeNumber.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace quorral {

using namespace std::chrono_literals;

Device::Device(std::shared_ptr<ConnectionInterface> connectionInterface, std::string type, std::string subType,
               bool connectPellora, DeviceEnvironment environment)
    : environment_(std::move(environment)) {
    if (!connectionInterface) throw std::invalid_argument("an instrument needs a link");
    // If either function is empty both are replaced, so that the time read and the wait belong to
    // the same clock.
    if (!environment_.timing.now || !environment_.timing.wait) environment_.timing = steadyPollTiming();
    const connectionFactory factory(environment_.pause);

    // A generic command set over a logging link of its own reads the serial
    // once before the instrument's type decides anything.
    connection_ = factory.getDefaultConnection(std::make_shared<LoggingConnection>(connectionInterface));
    type_ = std::move(type);

    // A missing or empty serial sends the loop round again without a pause of its own. An exit
    // request is turned into Disconnected, so that shutdown ends this wait in the same way as a
    // lost instrument. Other exceptions leave the constructor without the log entry.
    while (serial_.empty()) {
        try {
            if (exitRequested()) throw Disconnected();
            SerialWait::check();
            // No value: the exchange failed and the command set logged it.
            serial_ = connection_->get_serial().value_or("");
        } catch (const Disconnected& e) {
            logger().error("Error initializing device " + serial_ + " of type " + type_ + ": " + e.what());
            throw;
        }
    }

    subtype_ = std::move(subType);
    const auto logSwitch = std::make_shared<LogEnabler>();
    info_ = std::make_shared<DeviceInfo>(makeDeviceInfo(
        environment_.typeMap ? *environment_.typeMap : deviceTypeMap(), serial_, type_, subtype_));
    // This link can be made only now, since it carries the serial. The per-model command set built
    // on it below replaces the generic one, and both link and command set get the same log switch.
    connectionInterface_ = std::make_shared<LoggingConnection>(connectionInterface, serial_, type_, logSwitch);

    // A latest reading (without values) exists before the first poll.
    recentValues().setLatest(serial_, std::make_shared<const Measurement>(MeasurementArgs{.deviceInfo = info_}));

    connection_ = factory.createConnection(type_, connectionInterface_, logSwitch);
    shouldConnectPellora_ = connectPellora;
    logger().info("Device " + serial_ + " initialized");
}

Device::~Device() { destroyEvent_.set(); }

ConnectedDevices& Device::registry() const {
    return environment_.registry ? *environment_.registry : ConnectedDevices::instance();
}

void Device::startLoop() {
    logger().info("Starting loop for device " + serial_);
    recentValues().deviceConnected(serial_);
    // The atomic exchange lets one caller through even when two arrive together.
    if (loopStarted_.exchange(true)) return;

    if (pelloraWanted()) startPelloraLink();

    // The poller keeps its instrument alive while it runs.
    auto self = shared_from_this();
    // Sent before the thread starts, so the first poll comes after the start command.
    connection_->set_measurement_active(true);
    loopThread_.start([self = std::move(self)] {
        nameThisThread("poll " + self->type_ + ":" + self->serial_);
        self->Device_Default_Loop();
    });
}

bool Device::pelloraWanted() const {
    if (!shouldConnectPellora_) return false;
    if (type_ == "458" || type_ == "624" || type_ == "568" || type_ == "627") return false;
    return environment_.pelloraSetting ? environment_.pelloraSetting() : truthy(config().get("pellora", true));
}

void Device::startPelloraLink() {
    if (!environment_.makePelloraLink) return;
    std::shared_ptr<PelloraLink> link;
    try {
        link = environment_.makePelloraLink(connection_, serial_, type_);
    } catch (const std::exception& e) {
        logger().error("The cloud link of device " + serial_ + " is not started: " + e.what());
        return;
    }
    if (!link) return;
    {
        // The link must be stored before the connection is checked again. A teardown marks the
        // instrument disconnected first and reads this pointer later, so either it finds the link
        // or the check below sees the mark. When the two overlap, close() can be called twice.
        std::lock_guard guard(pelloraMutex_);
        pelloraConnection_ = link;
    }
    // A teardown that came meanwhile did not see the link.
    if (!isConnected()) link->close();
}

// Returns a copy of the pointer, so the caller can close the link without holding the mutex.
std::shared_ptr<PelloraLink> Device::pelloraConnection() const {
    std::lock_guard guard(pelloraMutex_);
    return pelloraConnection_;
}

void Device::disconnected() {
    // Besides settling races between threads, this ends the nested call: remove_device() below
    // calls disconnected() again on this same object when it is listed.
    if (!markDisconnected()) return;
    logger().warning(text(), " Device object is beeing destroyed");
    recentValues().setLatest(serial_, std::make_shared<const Measurement>(
                                          MeasurementArgs{.deviceInfo = info_, .disconnected = true}));
    // Only signals the poller. Joining here would make the poller wait for itself when it runs the
    // teardown.
    destroyEvent_.set();
    if (const auto cloud = pelloraConnection()) cloud->close();
    registry().remove_device(*this);
    // Comes last, so the receiver finds the instrument already out of the registry.
    if (environment_.tornDown) {
        try {
            environment_.tornDown(*this);
        } catch (const std::exception& e) {
            logger().error(text(), " teardown notice failed:", e.what());
        }
    }
}

void Device::stopAndJoin() {
    // Must come before the join, which would otherwise wait for a loop that has no reason to end.
    destroyEvent_.set();
    loopThread_.join();
}

std::string Device::text() const { return "type: " + type_ + " serial: " + serial_; }

bool Device::sameMember(const disConnectable& other) const {
    // A member of another kind gives null here and so is never equal, whatever its serial.
    const auto* device = dynamic_cast<const Device*>(&other);
    return device != nullptr && device->serial_ == serial_;
}

bool Device::equalsSerial(std::string_view serial) const { return serial_ == serial; }

bool Device::equalsSerial(long long serial) const { return parseInteger(serial_) == serial; }

bool operator==(const Device& a, const Device& b) { return a.sameMember(b); }
bool operator==(const Device& device, std::string_view serial) { return device.equalsSerial(serial); }
bool operator==(const Device& device, long long serial) { return device.equalsSerial(serial); }

// ---- Poller -----------------------------------------------------------------

void Device::Device_Default_Loop() {
    const std::chrono::nanoseconds interval = 1s;
    const auto& timing = environment_.timing;
    while (!destroyEvent_.isSet()) {
        try {
            // Taken before the poll, so the poll's own time comes out of the slot: a poll of 0.3 s
            // leaves a wait of 0.7 s.
            const auto next_run = timing.now() + interval;
            Device_loop_step();
            auto sleepTime = next_run - timing.now();
            // One empty history entry for every begun second the poll overran.
            while (sleepTime < std::chrono::nanoseconds::zero()) {
                // A poll of 2.4 s leaves sleepTime at -1.4 s: two rounds store two empty entries
                // and bring it to 0.6 s, which is then waited. A poll of exactly 1 s adds none.
                recentValues().putEmpty(serial_);
                sleepTime += interval;
            }
            timing.wait(sleepTime, destroyEvent_);
        } catch (const Disconnected&) {
            logger().error("device loop disconnected");
            tearDownFromLoop();
        } catch (const std::exception& e) {
            logLoopError(e.what());
        } catch (...) {
            logLoopError("unknown error");
        }
    }
    logger().info("Device " + serial_ + " loop stopped");
}

void Device::pollFailed() {
    // The instrument did not answer: its last values are not served as if
    // they were current. The latest record shows it disconnected until a
    // poll succeeds again, and this second has an empty history entry.
    logger().warning("Poll of device " + serial_ + " failed: no answer to the status query");
    recentValues().setLatest(serial_, std::make_shared<const Measurement>(
                                          MeasurementArgs{.deviceInfo = info_, .disconnected = true}));
    // Stands in for the reading of this poll. Entries for an overrun are added by the loop on top
    // of it, so a failed poll of 2.4 s leaves three.
    recentValues().putEmpty(serial_);
}

void Device::logLoopError(std::string_view text) {
    logger().error("Error device loop ", this->text());
    logger().error(text);
    // Keeps a poll that fails at once from spinning. The next slot is counted from the end of this
    // wait, not from the failed poll.
    environment_.timing.wait(500ms, destroyEvent_);
}

void Device::tearDownFromLoop() {
    try {
        disconnected();
    } catch (const std::exception& e) {
        logger().error("Error device loop ", text());
        logger().error(e.what());
    } catch (...) {
        logger().error("Error device loop ", text());
    }
    // Needed when disconnected() throws before it sets the event itself. A repeated call would
    // return at once because the mark is already set, and the poller would run on.
    destroyEvent_.set();
}

void Device::Device_loop_step() {
    auto& commands = *connection_;
    const auto status = commands.get_status();
    if (!status) {
        pollFailed();
        return;
    }
    auto specval = commands.read_spectrum();
    const auto spectype = commands.getSpectrumType();
    // No answer counts as sound mode, which selects getValues() here and MeasurementType::SOUND
    // below.
    const bool vib = commands.isInVibrationsMode().value_or(false);
    const auto val = vib ? commands.readVibrations() : commands.getValues();
    const auto averagedval = commands.getAveragedValues();
    const auto general = commands.getGeneralValues();
    auto rt = commands.get_rolling_times();

    // Only the status query decides whether the poll failed. Another query without an answer
    // leaves its field empty, and the rest of the reading is still used.
    auto reading = std::make_shared<Measurement>(MeasurementArgs{
        .values = val.value_or(""),
        .deviceInfo = info_,
        .general = general.value_or(""),
        .averaged = averagedval.value_or(""),
        .spectrumval = specval ? std::move(*specval) : RawSpectrum{},
        .spectrumtype = spectype.value_or(""),
        .status = status.value_or(""),
        .disconnected = false,
        .rollingtimes = rt ? std::move(*rt) : std::vector<long long>{},
        .measurementType = vib ? MeasurementType::VIBRATION : MeasurementType::SOUND,
    });
    try {
        // Parsing comes before put(), so a reading that cannot be parsed is not stored. The error
        // ends here and does not reach the loop, which therefore keeps its normal slot instead of
        // the half-second error wait.
        reading->parse();
        recentValues().put(std::move(reading));
        logger().info(LogType{"readWrite"}, "parse success");
    } catch (const std::exception& e) {
        logger().warning("Parse fail");
        logger().error(e.what());
    }
}

}  // namespace quorral
