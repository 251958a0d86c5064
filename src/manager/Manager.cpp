#include "manager/Manager.h"

#include "CallbackManager.h"
#include "Device/DeviceCommunication.h"
#include "Measurement/lastValueContainer.h"
#include "PrintingNotifier.h"
#include "UserInterface/ClientCommunication.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/TokenManager.h"
#include "config.h"
#include "constants.h"
#include "helpers.h"
#include "logger.h"

#include <iostream>
#include <thread>

namespace quorral {

std::atomic<Manager*> Manager::_instance{nullptr};
std::mutex Manager::_lock;

Manager::Options Manager::processOptions() {
    Options options;
    options.recentValues = [] { return &LastValueContainer::instance(); };
    options.devicesManager = [] { return &quorral::devices_manager(); };
    return options;
}

Manager& Manager::instance(NotifierInterface* notifier, Options options) {
    if (Manager* existing = _instance.load()) return *existing;
    std::lock_guard lock(_lock);
    if (Manager* existing = _instance.load()) return *existing;
    // Lives until the process ends; the entry stops its servers first.
    auto* created = new Manager(std::move(options));
    _instance.store(created);
    static PrintNotifier printer;
    created->_init(notifier != nullptr ? notifier : &printer);
    return *created;
}

Manager::Manager(Options options) : options_(std::move(options)) {
    if (!options_.pause) options_.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

Manager::~Manager() {
    stop();
    // The dispatcher holds the event bus: it goes first.
    InterpretInterface.reset();
    eventBus_.reset();
}

void Manager::_init(NotifierInterface* notifier) {
    notifier->addMessage("Quorral is starting...");
    notifier->addMessage("Quorral version: " + constants().quorralVersion);
    const bool activeUI = config().get("activeUI").get<bool>();
    tcp_port = get_available_port(config().get("tcpPort").get<int>());

    if (activeUI) {
        // Web UI: not part of this build yet. Its start goes here: log its
        // start with tcp_port, set uiAddress to the address it returns, then
        // notify "Quorral's UI is available at address: " + uiAddress and
        // "TCP port: " + tcp_port. Until then uiAddress stays none.
    }

    // The program opens the store before its devices manager, whose first
    // scan records into it; this obtains the same store.
    if (options_.recentValues) lastval = options_.recentValues();
    // Made by the program entry before the manager.
    if (options_.devicesManager) devices_manager = options_.devicesManager();

    eventBus_ = std::make_unique<EventManager>();
    // Automatic download: not part of this build yet. The event bus becomes
    // the automatic downloader's here, for its download-progress events.
    // The dispatcher builds the action table and the update downloader.
    // The download step calculator comes with the automatic downloader.
    InterpretInterface = std::make_unique<quorral::InterpretInterface>(*eventBus_, nullptr);

    // The HTTP API server. A failure to bind ends start-up: the port
    // announced everywhere must be the one that answers. TLS files that
    // cannot be loaded leave the gateway running without the API.
    client_comp = std::make_unique<ClientCommunication>(tcp_port, *InterpretInterface);
    try {
        client_comp->start(static_cast<std::uint16_t>(tcp_port));
    } catch (const TlsSetupError& e) {
        std::cerr << "Error starting TCP server: " << e.what() << std::endl;
        logger().error("Error starting TCP server:", e.what());
    }

    const bool wsEnabled = config().get("wsEnabled").get<bool>();
    logger().info("websocket enabled:", wsEnabled);
    wsPort.reset();
    if (wsEnabled) {
        // WebSocket server: not part of this build yet. Its start goes here:
        // wsPort = get_available_port(setting "wsPort"), notify
        // "WebSocket Port: " + wsPort, start the server on its thread, make
        // the download-status sender, and register on the event bus, in this
        // order: SET_CONFIG -> reload_ui, NEW_PASSWORD -> send_token_invalid,
        // DOWNLOAD_FINISH -> sendAll, DOWNLOAD_START -> sendAll,
        // UPDATE_START -> sendAll, AFD_DOWNLOAD_PROGRESS -> send_status.
        // Until then wsPort stays none and the events have no subscriber.
    }

    // MQTT: not part of this build yet. When the "mqtt" section's
    // "enabled" is true (or missing), the publisher over the dispatcher is
    // made, its loop started on a thread of its own and the two MQTT topic
    // actions appended bound to it; an error in these steps is logged
    // "starting mqtt " + error and leaves both actions out. When disabled,
    // the two actions are appended without a publisher.

    options_.pause(settleTime);

    // Update status: not part of this build yet. The update check's status
    // text is notified here.

    notifier->addMessage("Quorral is ready!");
    // The web UI is told here that start-up has finished.
    initialized_ = true;
}

Request& Manager::interpret_Request(Request& request) {
    InterpretInterface->interpret_Request(request);
    return request;
}

std::pair<bool, std::string> Manager::validate_log_download(const std::string& client_ip, const std::string& token) {
    const bool hasValidToken = TokenManager::instance().validate_token(token);
    const FunctionRequirements rules(EtokenRequireLevel::requireOnAccessPoint);
    const auto decision = rules.decision(client_ip, hasValidToken);
    if (!decision.admitted) return {false, std::string(decision.refusal)};
    return {true, ""};
}

void Manager::stop() {
    std::lock_guard lock(stopMutex_);
    if (client_comp) client_comp->stop();
}

}  // namespace quorral
