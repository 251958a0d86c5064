/*
 * Runs the cloud link of one device. startPelloraConnection gathers the settings; the constructor
 * builds the request handler and a ConnectionManager, whose thread calls back into _data_loop for
 * each connection. There each received block goes to the handler together with the stream, and is
 * logged with its reply. Returning from the loop gives the connection up, and the manager then
 * decides when to try again.
 */
#include "pellora/PelloraConnection.h"

#include "constants.h"
#include "common/escapedBytes.h"
#include "common/exitFlag.h"
#include "helpers.h"
#include "common/jsonText.h"
#include "loadBuildParams.h"
#include "logger.h"
#include "pellora/identificationText.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

namespace quorral {

namespace asio = boost::asio;

namespace {

constexpr std::size_t receiveLimit = 65536;

// How the data loop goes on after a failure.
enum class AfterFailure { goOn, leave };

// Logs a failure by its kind and decides whether the connection is kept. Only a time-out keeps it:
// the service may have nothing to ask for a while, and the loop simply receives again.
AfterFailure reportLoopFailure(const boost::system::error_code& error) {
    const std::string text = error.message();
    if (error.category() == asio::error::get_netdb_category() ||
        error.category() == asio::error::get_addrinfo_category()) {
        logger().error("DNS resolution failed: " + text);
    } else if (error == asio::error::timed_out) {
        logger().info("Pellora socket timeout: " + text);
        return AfterFailure::goOn;
    } else if (error == asio::error::connection_refused) {
        logger().error("Connection refused: " + text);
    } else if (error.category() == asio::error::get_ssl_category() ||
               error.category() == asio::ssl::error::get_stream_category()) {
        logger().error("SSL Error: " + text);
    } else if (error == asio::error::connection_reset) {
        logger().error("Connection reset by server: " + text);
    } else {
        logger().error("Unexpected error in data loop: " + text);
    }
    return AfterFailure::leave;
}

}  // namespace

std::string pelloraReplyLogText(std::string_view reply) {
    if (reply.size() < 300) return escapedByteText(reply);
    // Cut before escaping, so the 40 counts bytes of the reply, not characters of the escaped
    // text; a reply of 300 bytes ends in "....300".
    return escapedByteText(reply.substr(0, 40)) + "...." + std::to_string(reply.size());
}

// The handler is built from the members because the parameters have been moved from by then. This
// needs connection_, devserial_ and devtype_ to be declared before handler_.
PelloraConnection::PelloraConnection(std::shared_ptr<connectionHelper> connection, std::string deviceSerial,
                                     std::string devtype, const PelloraSettings& settings)
    : connection_(std::move(connection)),
      devserial_(std::move(deviceSerial)),
      devtype_(std::move(devtype)),
      handler_(connection_, AnswerContext{devserial_, devtype_, settings.identificationText, settings.gx580Serial,
                                          settings.system, settings.version}) {
    logger().info("creating pellora connection for device serial: " + devserial_);
    ConnectionManager::Options options;
    options.host = cloudHost(devtype_, settings);
    options.port = settings.port;
    options.reconnect_delay = 5;
    options.max_reconnect_delay = 60;
    options.caFile = settings.caFile;
    options.pause = settings.pause;
    // Links with the same serial take turns: a replacement makes no attempt until the older link's
    // thread has given the key back.
    options.exclusiveKey = devserial_;
    options.threadName = "cloud " + devserial_;
    conn_manager_ = std::make_unique<ConnectionManager>([this] { _start_data_loop(); }, std::move(options));
    logger().info("Attempting to connect to " + host() + ":" + std::to_string(settings.port) + "...");
    // Started only after conn_manager_ is set, since the data loop on the new thread reads it.
    conn_manager_->start_connection();
}

PelloraConnection::~PelloraConnection() {
    // The manager's thread runs this object's data loop: it ends first.
    conn_manager_->stopAndWait();
}

void PelloraConnection::close() { conn_manager_->close_connection(); }

void PelloraConnection::_start_data_loop() {
    logger().info("Attempting to read initial data from server...");
    _data_loop();
}

void PelloraConnection::_data_loop() {
    logger().info("Starting data processing loop for Pellora connection");
    // The reference holds for this whole call: the manager replaces the stream only in its next
    // attempt, after the loop has returned.
    CloudStream& sock = conn_manager_->sock();
    while (conn_manager_->running()) {
        try {
            logger().info(LogType{"Pellora"}, "Waiting for data from Pellora server...");
            const std::string data = sock.receive(receiveLimit);
            if (data.empty()) {
                logger().info("No incoming data, connection may be broken");
                break;
            }
            logger().info(LogType{"Pellora"}, "Received command from Pellora: " + escapedByteText(data));
            // Caught below as a std::exception, so a request that is not UTF-8 ends the
            // connection. The line above logs the bytes escaped, as they are not checked yet.
            if (!isValidUtf8(data)) throw std::runtime_error("the request is not valid UTF-8");
            // The handler gets the stream and a test that turns true once the link is closed or an
            // exit is requested. The loop itself sends nothing.
            const std::string reply = handler_.handleRequest(
                data, &sock, [this] { return !conn_manager_->running() || exitRequested(); });
            // Reached only when the handler has returned. After an exception the connection stays
            // unmarked, so if it was also short, the manager treats it as a failed attempt.
            conn_manager_->requestAnswered();
            logger().info(LogType{"Pellora"},
                          devserial_ + " Pellora asked: " + data + " resp: " + pelloraReplyLogText(reply));
        } catch (const boost::system::system_error& e) {
            if (reportLoopFailure(e.code()) == AfterFailure::leave) break;
        } catch (const Disconnected& e) {
            logger().error("Unexpected error in data loop: " + failureText(e));
            break;
        } catch (const std::exception& e) {
            logger().error("Unexpected error in data loop: " + std::string(e.what()));
            break;
        }
    }
    // A loop that ends because the link was closed is no loss: no warning is written, and the
    // manager closes the stream itself.
    if (conn_manager_->running()) {
        logger().warning("Connection lost, will attempt to reconnect...");
        conn_manager_->closeStream();
    }
}

// The result refers into settings and must not outlive them.
const std::string& cloudHost(const std::string& devtype, const PelloraSettings& settings) {
    return devtype == "342" || devtype == "346" ? settings.host2 : settings.host;
}

std::shared_ptr<PelloraLink> startPelloraConnection(const std::shared_ptr<connectionHelper>& connection,
                                                    const std::string& deviceSerial, const std::string& devtype) {
    PelloraSettings settings;
    const Constants& c = constants();
    settings.host = c.PelloraHOST;
    settings.host2 = c.PelloraHOST2;
    // An empty host is a cloud service that is not configured (start-up
    // said so once): no link is tried.
    if (cloudHost(devtype, settings).empty()) return nullptr;
    try {
        // Read before the link exists, so a failure here leaves no thread to stop.
        settings.identificationText = readIdentificationText(identificationTextFile());
    } catch (const std::exception& e) {
        logger().error("The cloud link of device " + deviceSerial + " is not started: " + e.what());
        return nullptr;
    }
    settings.port = c.PelloraPORT;
    settings.caFile = getAssetsPath() / "stationsCA.crt";
    settings.gx580Serial = c.GX580Serial;
    settings.system = buildParams().system;
    settings.version = c.quorralVersion;
    return std::make_shared<PelloraConnection>(connection, deviceSerial, devtype, settings);
}

}  // namespace quorral
