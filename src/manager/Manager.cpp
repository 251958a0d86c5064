/*
 * Builds one chain from network to instruments: the HTTP, WebSocket and MQTT carriers pass
 * commands to a shared dispatcher, whose action table reaches the file side and the devices
 * manager. An event bus runs the other way, carrying download, configuration and password events
 * to WebSocket clients. Start-up makes the bus first, then the dispatcher that refers to it, then
 * the carriers that refer to the dispatcher. Shutdown stops the carriers before the dispatcher's
 * own threads. Ports and addresses chosen on the way stay in public fields, which the program
 * entry reads once start-up returns.
 */
#include "manager/Manager.h"

#include "CallbackManager.h"
#include "Device/DeviceCommunication.h"
#include "Measurement/lastValueContainer.h"
#include "PrintingNotifier.h"
#include "UserInterface/ClientCommunication.h"
#include "dispatch/InterpretInterface.h"
#include "dispatch/TokenManager.h"
#include "manager/actionTable.h"
#include "UserInterface/webui/WebUi.h"
#include "autoFileDownload/fileTransfers.h"
#include "autoFileDownload/statusSender.h"
#include "channels/Ludsockets.h"
#include "config.h"
#include "loadBuildParams.h"
#include "mqtt/Mqtt.h"
#include "mqtt/registerMqttActions.h"
#include "updates/updateCheck.h"
#include "common/exitFlag.h"
#include "common/stoppableSleep.h"
#include "common/truthy.h"
#include "constants.h"
#include "helpers.h"
#include "logger.h"

#include <iostream>
#include <thread>
#include <utility>

namespace quorral {

std::atomic<Manager*> Manager::_instance{nullptr};
std::mutex Manager::_lock;

// As a default argument of instance(), this runs on each call that omits options, later calls
// included. The stores are therefore wrapped in functions that _init calls, so building the
// options opens nothing.
Manager::Options Manager::processOptions() {
    Options options;
    options.recentValues = [] { return &LastValueContainer::instance(); };
    options.devicesManager = [] { return &quorral::devices_manager(); };
    options.fileTransfers = [] { return &quorral::fileTransfers(); };
    options.exit = exitStopToken();
    return options;
}

Manager& Manager::instance(NotifierInterface* notifier, Options options) {
    if (Manager* existing = _instance.load()) return *existing;
    std::lock_guard lock(_lock);
    // Two threads can both find null above. The second one to get the lock finds the first one's
    // manager here instead of creating another.
    if (Manager* existing = _instance.load()) return *existing;
    // Lives until the process ends; the entry stops its servers first.
    auto* created = new Manager(std::move(options));
    // Storing before _init lets code that runs during start-up call instance() without taking
    // _lock again, which this thread still holds. It also lets current() find a manager whose
    // _init threw, so that its servers can be stopped.
    _instance.store(created);
    static PrintNotifier printer;
    created->_init(notifier != nullptr ? notifier : &printer);
    return *created;
}

Manager::Manager(Options options) : options_(std::move(options)) {
    if (!options_.pause) {
        // The lambda keeps its own copy of the stop token, so the default wait does not refer back
        // to options_.
        options_.pause = [exit = options_.exit](std::chrono::milliseconds d) { sleepUnlessStopped(exit, d); };
    }
}

// Stopping comes first, while the dispatcher that the carriers call still exists. The explicit
// resets are needed because eventBus_ is declared after InterpretInterface, so the implicit order
// would destroy the bus first.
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
    // The configured port is a request; the one returned may differ. Later steps must read
    // tcp_port, not the configuration, or the web UI would point at a port where the API does not
    // listen.
    tcp_port = get_available_port(config().get("tcpPort").get<int>());

    if (activeUI) {
        logger().info("Starting web UI with API port", tcp_port);
        uiAddress = webui().run(std::to_string(tcp_port), constants().quorralVersion);
        notifier->addMessage("Quorral's UI is available at address: " + *uiAddress);
        notifier->addMessage("TCP port: " + std::to_string(tcp_port));
    }

    // The program opens the store before its devices manager, whose first
    // scan records into it; this obtains the same store.
    if (options_.recentValues) lastval = options_.recentValues();
    // Made by the program entry before the manager.
    if (options_.devicesManager) devices_manager = options_.devicesManager();
    if (options_.fileTransfers) file_transfers = options_.fileTransfers();

    eventBus_ = std::make_unique<EventManager>();
    // The event bus becomes the automatic downloader's, for its
    // download-progress events. The dispatcher makes the update downloader,
    // then the action table with the file side's step calculator and
    // automatic downloader and the devices manager's instruments.
    StoreActionsContext store;
    DownloadStepCalculator* stepCalculator = nullptr;
    // Both sides are needed: with either one null, the action table gets a null step calculator
    // and an empty store context.
    if (devices_manager && file_transfers) {
        stepCalculator = file_transfers->dsc().get();
        store.afd = file_transfers->afdShared();
        if (store.afd) store.afd->setEventManager(eventBus_.get());
        DeviceCommunication* manager = devices_manager;
        // The instruments are looked up when an action asks, so those connected after start-up are
        // included.
        store.instruments = [manager] { return manager->kvDevices(); };
    }
    InterpretInterface =
        std::make_unique<quorral::InterpretInterface>(*eventBus_, actionTable(stepCalculator, {}, std::move(store)));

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
        wsPort = get_available_port(config().get("wsPort").get<int>());
        notifier->addMessage("WebSocket Port: " + std::to_string(*wsPort));
        LudSocket::Options wsOptions;
        wsOptions.alwaysToken = buildParams().alwaysToken;
        ludSocket = std::make_shared<LudSocket>(*InterpretInterface, wsOptions);
        try {
            ludSocket->start(static_cast<std::uint16_t>(*wsPort));
        } catch (const TlsSetupError& e) {
            std::cerr << "Error starting WebSocket server: " << e.what() << std::endl;
            logger().error("Error starting WebSocket server:", e.what());
            // Clearing both skips the event registrations below and keeps the entry from
            // announcing a WebSocket port that nobody serves.
            ludSocket.reset();
            wsPort.reset();
        }
    }
    if (ludSocket) {
        // The callbacks stay in the event bus, so they hold the server weakly. A shared pointer
        // there would keep it alive as long as the bus; an event arriving after it is gone does
        // nothing.
        const std::weak_ptr<LudSocket> ws = ludSocket;
        // The download-status sender: progress of the local store to "UI".
        auto sender = std::make_shared<Sender>([ws](const Json& message) {
            if (auto alive = ws.lock()) alive->sendToChannel(message, "UI");
        });
        eventBus_->registerCallback(EventName::AFD_DOWNLOAD_PROGRESS,
                                    [sender](const Json& args) { sender->send_status(args); });
        // Adapts a call on the server to the bus's callback form, with the check that the server
        // still exists. For DOWNLOAD_START, the event's args reach sendAll unchanged.
        const auto each = [ws](auto call) {
            return [ws, call](const Json& args) {
                if (auto alive = ws.lock()) call(*alive, args);
            };
        };
        eventBus_->registerCallback(EventName::SET_CONFIG, each([](LudSocket& s, const Json&) { s.reload_ui(); }));
        eventBus_->registerCallback(EventName::NEW_PASSWORD,
                                    each([](LudSocket& s, const Json&) { s.send_token_invalid(); }));
        for (const auto event : {EventName::DOWNLOAD_FINISH, EventName::DOWNLOAD_START, EventName::UPDATE_START}) {
            eventBus_->registerCallback(event, each([](LudSocket& s, const Json& args) { s.sendAll(args); }));
        }
    }

    const Json mqttSection = config().get("mqtt", Json::object());
    // MQTT is on unless switched off explicitly: a missing section becomes {} and gives true, as
    // does a section that is no object, while {"enabled": false} gives false. The key is read
    // last, once it is known to exist.
    const bool mqttEnabled = !mqttSection.is_object() || !mqttSection.contains("enabled") ||
                             truthy(mqttSection["enabled"]);
    if (mqttEnabled) {
        try {
            mqtt = std::make_shared<Mqtt>(*InterpretInterface);
            mqtt->start();
            registerMqttActions(*InterpretInterface, mqtt);
        } catch (const std::exception& e) {
            // An MQTT failure is logged and start-up goes on, unlike a failure to bind the API
            // port, which leaves _init.
            logger().error(std::string("starting mqtt ") + e.what());
        }
    } else {
        registerMqttActions(*InterpretInterface, nullptr);
    }

    // With the default pause, an exit requested 400 ms into the 1500 ms wait ends it then, and the
    // check below returns.
    options_.pause(settleTime);
    if (options_.exit.stop_requested()) {
        logger().info("Start-up ends early: the exit was asked for");
        return;
    }

    // The update server's request ends with the exit too.
    const std::string updateStatus = updateCheck().getStatusMessage();
    // Checked again because the exit may have been requested during the update check. Returning
    // here leaves initialized_ false but throws nothing, so the caller must test for the exit
    // itself.
    if (options_.exit.stop_requested()) {
        logger().info("Start-up ends early: the exit was asked for");
        return;
    }
    notifier->addMessage(updateStatus);

    notifier->addMessage("Quorral is ready!");
    webui().set_manager_initialized();
    initialized_ = true;
}

Request& Manager::interpret_Request(Request& request) {
    InterpretInterface->interpret_Request(request);
    return request;
}

std::pair<bool, std::string> Manager::validate_log_download(const std::string& client_ip, const std::string& token) {
    // An invalid token does not refuse by itself; it is weighed together with the client's address
    // in the decision below.
    const bool hasValidToken = TokenManager::instance().validate_token(token);
    const FunctionRequirements rules(EtokenRequireLevel::requireOnAccessPoint);
    const auto decision = rules.decision(client_ip, hasValidToken);
    if (!decision.admitted) return {false, std::string(decision.refusal)};
    return {true, ""};
}

void Manager::stop() {
    // A second caller waits here until the first has finished, then repeats the stops, since the
    // pointers are kept. The null checks cover a start-up that ended before creating everything.
    std::lock_guard lock(stopMutex_);
    if (ludSocket) ludSocket->stop();
    if (mqtt) mqtt->stop();
    if (client_comp) client_comp->stop();
    if (uiAddress) webui().stop();
    // Once no carrier runs a command any more: the actions' own threads.
    if (InterpretInterface) InterpretInterface->stop();
}

}  // namespace quorral
