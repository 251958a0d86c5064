#pragma once
// The start-up manager: the process-wide object that creates the gateway's
// servers, wires them to one another and starts them, always in the same
// order (_init). The program entry creates it once and then reads what it
// chose: the API port, the web UI address and the WebSocket port. stop()
// ends the servers it started, so that the program leaves no thread behind.
#include "dispatch/FunctionRequirements.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace quorral {

class ClientCommunication;
class DeviceCommunication;
class FileTransfers;
class EventManager;
class LastValueContainer;
class LudSocket;
class Mqtt;
class InterpretInterface;
class NotifierInterface;
class Request;

class Manager {
public:
    using Pause = std::function<void(std::chrono::milliseconds)>;

    // How long start-up waits before it reports the update status and
    // "Quorral is ready!", so that the servers started on their own
    // threads are up by then.
    static constexpr std::chrono::milliseconds settleTime{1500};

    struct Options {
        // The settle wait; empty: sleep on the calling thread until the
        // time is up or `exit` fires.
        Pause pause;
        // The program's exit: once it fires, start-up ends after the step
        // under way (the settle wait ends at once) and reports neither the
        // update status nor "Quorral is ready!".
        std::stop_token exit;
        // How start-up obtains the process-wide recent-values store, devices
        // manager and file side; when empty, the attribute stays null.
        std::function<LastValueContainer*()> recentValues;
        std::function<DeviceCommunication*()> devicesManager;
        std::function<FileTransfers*()> fileTransfers;
    };

    // The program's options: the process-wide store (made on first use),
    // the devices manager and the file side that the entry made, and the
    // process's exit flag.
    static Options processOptions();

    // The process-wide manager. The first call creates it and runs _init
    // with `notifier` (a PrintNotifier when null); later calls return it and
    // ignore their argument. The instance is published before _init runs,
    // so a caller on another thread gets it at once; its attributes are
    // complete once initialized() is true. A failing _init reaches the
    // first caller; the partly started manager stays the instance. The
    // options, too, count only for the first call.
    static Manager& instance(NotifierInterface* notifier = nullptr, Options options = processOptions());
    // The process-wide manager if one was created (complete or not), else null.
    static Manager* current() { return _instance.load(); }

    // A manager of its own that has not started anything (tests); the
    // program uses instance().
    explicit Manager(Options options = {});
    // stop().
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The start-up sequence; `notifier` receives the status messages. An
    // error in a step ends it there and reaches the caller; what was
    // started before stays running until stop().
    void _init(NotifierInterface* notifier);

    // Runs the command through the dispatcher; returns `request`.
    Request& interpret_Request(Request& request);

    // Whether a client may download the log bundle: (true, "") or
    // (false, the refusal text). Rules of requireOnAccessPoint.
    std::pair<bool, std::string> validate_log_download(const std::string& client_ip, const std::string& token);

    // Stops the servers that _init started and waits for their threads,
    // then the threads of the actions (file transfers, update downloads).
    // Safe to call twice, and before or without _init.
    void stop();

    // True once _init has run to its end.
    bool initialized() const { return initialized_.load(); }

    // The JSON API port in use.
    int tcp_port = 0;
    // The web UI's base address; none while the web UI is off.
    std::optional<std::string> uiAddress;
    // The recent-values store.
    LastValueContainer* lastval = nullptr;
    // The devices manager, with the registry of connected members.
    DeviceCommunication* devices_manager = nullptr;
    // The instruments' file side: the step calculator, the automatic downloader.
    FileTransfers* file_transfers = nullptr;
    // The request dispatcher, shared by every server.
    std::unique_ptr<quorral::InterpretInterface> InterpretInterface;
    // The HTTP API server.
    std::unique_ptr<ClientCommunication> client_comp;
    // The WebSocket port in use; none while the WebSocket server is off.
    std::optional<int> wsPort;
    // The WebSocket server; null while it is off.
    std::shared_ptr<LudSocket> ludSocket;
    // The MQTT topics; null while MQTT is disabled or failed to start.
    std::shared_ptr<Mqtt> mqtt;

private:
    static std::atomic<Manager*> _instance;
    static std::mutex _lock;

    Options options_;
    // Lives as long as the dispatcher that holds it.
    std::unique_ptr<EventManager> eventBus_;
    std::mutex stopMutex_;
    std::atomic<bool> initialized_{false};
};

}  // namespace quorral
