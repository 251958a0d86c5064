#pragma once
// The weather station: a serial sensor behind an FTDI USB-serial adapter
// (0403:6001). Construction finds the adapter's port, opens it, takes the
// station through its set-up dialogue (learning its type and serial number
// and choosing the fields of its sentence) and starts the reader thread,
// which turns every good sentence into a weather reading for the
// recent-values store, filed under the station's serial number.
//
// A station is a member of the registry of connected members; it equals
// only itself. It is never reconnected: a new arrival of the adapter makes
// a new station.
#include "Device/Meteo/MeteoParser.h"
#include "Device/Meteo/MeteoPort.h"
#include "Device/disConnectable.h"
#include "helpers.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

namespace quorral {

class RecentValues;

// What a station uses of its surroundings; every member has a default.
struct MeteoEnvironment {
    // The serial ports with their USB ids; empty: the system's (sysfs).
    SerialPortLister listPorts;
    // The pause between two port searches; empty: sleep.
    Pause pause;
    // Where the readings go; null: the process-wide recent-values store.
    RecentValues* store = nullptr;
    // The weather data file, by default in the working folder.
    std::filesystem::path dataFile = "meteo.kvn";
    // How long each dialogue exchange and each read waits.
    std::chrono::milliseconds replyTime{2000};
    // The pause after a failed read while the port is still open.
    std::chrono::milliseconds errorPause{1000};
    // Ends a port search or set-up dialogue under way at once (the
    // process's exit in the service; a default token never does).
    std::stop_token cancel;
};

// The set-up was ended by `MeteoEnvironment::cancel`.
class MeteoSetupCancelled : public std::runtime_error {
public:
    MeteoSetupCancelled() : std::runtime_error("Meteo set-up ended: the program is ending") {}
};

class Meteo : public disConnectable {
public:
    // The fields the station is asked to send, in the parser's order.
    static constexpr const char* reportCommand =
        "REPORT NODE DIR SPEED PRESS RH TEMP DEWPOINT PRECIPT PRECIPI PRECIPS WINDSTAT STATUS";

    // Looks for the adapter (3 searches 0.5 s apart). Without one: the
    // warning "Meteo no port" and a station that is not valid. With one:
    // opens the port, runs the dialogue and starts the reader; failures of
    // the port or of the dialogue are thrown. When `cancel` is requested
    // the search ends with a station that is not valid, and the dialogue
    // sends its closing "Q" and throws MeteoSetupCancelled.
    explicit Meteo(MeteoEnvironment environment = {});
    // Stops the reader and waits for it.
    ~Meteo() override;

    // One exchange: the command with CR LF, then what the station sends
    // within the reply time (at most 100 bytes). A reply that is not valid
    // UTF-8 is logged ("Meteo read error ...") and gives the empty text.
    // Port failures are thrown.
    std::string readSingle(const std::string& command);
    // "*" up to 10 times until the station is in set-up mode; throws
    // std::runtime_error("Meteo enter setup mode") otherwise.
    void enterSetupMode();
    // The whole dialogue; "Q" closes it also after a failure, which is then
    // thrown (a failure of "Q" itself replaces an earlier one).
    void setup();

    // Once: clears the connected flag, logs "Meteo disconnected" and closes
    // the port (a read under way ends at once). Leaves the registry alone.
    void disconnected() override;
    // Waits for the reader thread to end (after disconnected()).
    void join();

    bool valid() const { return valid_; }
    const std::optional<std::string>& port() const { return port_; }
    const std::string& serial() const { return serial_; }
    const std::string& type() const { return type_; }

private:
    void readLoop();
    void handleLine(const std::string& line);
    // Waits for errorPause or until the station is disconnected.
    void pauseAfterError();
    void stopReader();

    MeteoEnvironment environment_;
    std::optional<std::string> port_;
    bool valid_ = false;
    std::unique_ptr<MeteoPort> connection_;
    std::string type_ = "unknown";
    std::string serial_ = "000000000";
    MeteoParser parser_;

    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::thread t_;
};

// A station when one is found and set up, else null (also when the set-up
// was cancelled); failures are thrown.
std::shared_ptr<disConnectable> probeMeteo(MeteoEnvironment environment = {});

}  // namespace quorral
