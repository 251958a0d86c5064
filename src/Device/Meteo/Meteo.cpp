/*
 * Runs one weather station from the port search to its shutdown. The constructor finds the adapter
 * and holds the set-up dialogue on the calling thread; only then does the reader start, so the two
 * do not compete for the port. The reader cuts the received bytes into lines, has them parsed and
 * puts the results into the recent-values store under the serial learnt in the dialogue. To stop
 * it, the port is interrupted and the reader woken; it then closes the port itself.
 */
#include "Device/Meteo/Meteo.h"
#include "common/threadName.h"

#include "Device/DeviceInfo.h"
#include "Device/Meteo/MeteoFileWriter.h"
#include "Device/Meteo/MeteoLines.h"
#include "Measurement/measurement.h"
#include "Measurement/recentValues.h"
#include "common/mapNotation.h"
#include "common/escapedBytes.h"
#include "common/jsonText.h"
#include "logger.h"


#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace quorral {

namespace {

constexpr std::size_t replyLimit = 100;
constexpr std::size_t readChunk = 256;
constexpr int setupTries = 10;

// Text counts as valid when the conversion leaves it unchanged.
bool validUtf8(const std::string& text) { return toValidUtf8(text) == text; }

// The first run of decimal digits, leading zeros kept.
std::string firstDigits(const std::string& text) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto begin = std::find_if(text.begin(), text.end(), isDigit);
    // The fallback equals the initial value of serial_. A reply such as "SN 00123 V2" gives
    // "00123".
    if (begin == text.end()) return "000000000";
    return std::string(begin, std::find_if_not(begin, text.end(), isDigit));
}

// A pause that the cancel token ends early.
void cancellablePause(const std::stop_token& cancel, std::chrono::milliseconds d) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is constantly false and nobody notifies, so spurious wake-ups are ignored and
    // only the time or the token ends the wait.
    wake.wait_for(lock, cancel, d, [] { return false; });
}

std::optional<std::string> findPort(const MeteoEnvironment& environment) {
    const SerialPortLister list = environment.listPorts ? environment.listPorts : [] { return listSerialPorts(); };
    const Pause pause = environment.pause ? environment.pause : [cancel = environment.cancel](std::chrono::milliseconds d) {
        cancellablePause(cancel, d);
    };
    return find_ftdi_port("0403", "6001", 3, list, pause);
}

void nameReader(const std::string& serial) {
    nameThisThread("meteo " + serial);
}

}  // namespace

Meteo::Meteo(MeteoEnvironment environment) : environment_(std::move(environment)) {
    port_ = findPort(environment_);
    // Tested before the port, so that a cancelled search is not reported as a missing adapter.
    if (environment_.cancel.stop_requested()) return;
    if (!port_) {
        logger().warning("Meteo no port");
        return;
    }
    logger().info("Found meteo device on port " + *port_);
    connection_ = std::make_unique<MeteoPort>(*port_);
    {
        // The exit ends the exchange under way at once; the dialogue then
        // closes with "Q" and gives up.
        const std::stop_callback onCancel(environment_.cancel, [this] { connection_->interrupt(); });
        setup();
    }
    logger().info("Meteo serial: " + serial_);
    // Started after setup(), so the reader sees the final serial_ and type_ without a lock. A
    // set-up that throws leaves no thread behind to be joined.
    t_ = std::thread([this] {
        nameReader(serial_);
        readLoop();
    });
    valid_ = true;
}

Meteo::~Meteo() {
    stopReader();
    join();
}

std::string Meteo::readSingle(const std::string& command) {
    const std::string sent = command + "\r\n";
    connection_->write(sent);
    std::string reply = connection_->readFor(replyLimit, environment_.replyTime);
    // An interrupted read may have returned a partial reply, so it is discarded and the dialogue
    // ends through the exception.
    if (connection_->interrupted()) throw MeteoSetupCancelled();
    if (!validUtf8(reply)) {
        logger().error("Meteo read error", "the reply " + escapedByteText(reply) + " is not valid UTF-8");
        reply.clear();
    }
    logger().info("Meteo " + escapedByteText(sent) + " -> " + quotedText(reply));
    return reply;
}

void Meteo::enterSetupMode() {
    for (int i = 0; i < setupTries; ++i) {
        const std::string reply = readSingle("*");
        // Either answer counts as being in set-up mode.
        if (reply.find("SETUP MODE") != std::string::npos || reply.find("UNNECESSARY COMMAND") != std::string::npos)
            return;
    }
    throw std::runtime_error("Meteo enter setup mode");
}

void Meteo::setup() {
    std::exception_ptr failure;
    try {
        enterSetupMode();
        logger().info("Meteo in setup mode");
        readSingle("ECHO OFF");
        logger().info(escapedText(readSingle("%%")));
        type_ = readSingle("%%").find("MAXIMET GMX600") != std::string::npos ? "MAXIMET GMX600" : "unknown";
        serial_ = firstDigits(readSingle("SERIAL"));
        logger().info("Meteo serial: " + serial_);
        // Sent without reading a reply, unlike the other commands of the dialogue.
        connection_->write(std::string(reportCommand) + "\r\n");
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        // After an interrupt this exchange throws MeteoSetupCancelled once its write succeeds, so
        // the caller sees a cancellation even if an earlier step failed with a port error.
        readSingle("Q");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

void Meteo::disconnected() {
    // Only the first call goes on. The reader itself may call this, which is why it does not join.
    if (!markDisconnected()) return;
    logger().info("Meteo disconnected");
    stopReader();
}

void Meteo::stopReader() {
    if (connection_) connection_->interrupt();
    {
        // The empty locked section prevents a lost wake-up: the reader has either not yet tested
        // its condition and will see the interrupt, or is already waiting and gets the
        // notification.
        std::lock_guard guard(wakeMutex_);
    }
    wake_.notify_all();
    // The reader closes the port on its way out; without a reader nothing
    // else reads it.
    if (!t_.joinable() && connection_) connection_->close();
}

void Meteo::join() {
    // The reader cannot wait for itself; joining from its own thread would throw.
    if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
}

void Meteo::pauseAfterError() {
    std::unique_lock lock(wakeMutex_);
    wake_.wait_for(lock, environment_.errorPause, [this] { return !isConnected() || connection_->interrupted(); });
}

void Meteo::readLoop() {
    std::optional<MeteoFileWriter> writer;
    try {
        writer.emplace(environment_.dataFile);
    } catch (const std::exception& e) {
        logger().error("Meteo data file not written:", e.what());
    }
    MeteoLines lines;
    // Lives outside the loop, so a line split over two reads, or over a failed one, is still put
    // together.
    while (isConnected() && !connection_->interrupted()) {
        std::string bytes;
        try {
            bytes = connection_->readSome(readChunk, environment_.replyTime);
        } catch (const std::exception& e) {
            // Once disconnected, a failing read is the expected end and is not logged as an error.
            if (!isConnected()) break;
            logger().error("Meteo read error", e.what());
            // A closed port means that the station is lost. With the port still open the read is
            // tried again, after a pause that keeps a lasting error from flooding the log.
            if (!connection_->isOpen()) {
                disconnected();
                break;
            }
            pauseAfterError();
            continue;
        }
        for (const auto& line : lines.feed(bytes)) {
            // A disconnect halfway through a chunk drops its remaining lines.
            if (!isConnected()) break;
            handleLine(line);
        }
    }
    connection_->close();
}

void Meteo::handleLine(const std::string& line) {
    RecentValues& store = environment_.store ? *environment_.store : recentValues();
    // A sentence that is skipped leaves the latest good reading in place;
    // its second stays empty in the history.
    const auto skip = [&] {
        // Only lines starting with "Q," leave an empty entry; other text, such as dialogue
        // replies, leaves no trace in the store.
        if (line.starts_with("Q,")) store.putEmpty(serial_);
    };
    if (!validUtf8(line)) {
        logger().warning("Meteo line skipped, not valid UTF-8:", escapedByteText(line));
        return skip();
    }
    logger().info("got from q", escapedText(line));
    MeteoValues values;
    try {
        values = parser_.parse(line);
    } catch (const std::exception& e) {
        logger().warning("Meteo sentence skipped:", e.what());
        return skip();
    }
    // A line that parses without giving values is treated like a bad one.
    if (values.empty()) return skip();
    auto identity = std::make_shared<DeviceInfo>();
    identity->serial = serial_;
    identity->name = type_;
    auto reading = std::make_shared<Measurement>(
        MeasurementArgs{.deviceInfo = identity, .status = "1", .measurementType = MeasurementType::METEO});
    reading->values = {{1, std::move(values)}};
    store.put(std::move(reading));
}

std::shared_ptr<disConnectable> probeMeteo(MeteoEnvironment environment) {
    try {
        auto station = std::make_shared<Meteo>(std::move(environment));
        if (!station->valid()) return nullptr;
        // Only a cancellation becomes null here; other failures of the constructor reach the
        // caller.
        return station;
    } catch (const MeteoSetupCancelled& e) {
        logger().info(e.what());
        return nullptr;
    }
}

}  // namespace quorral
