#pragma once
// The cloud link of one instrument: a ConnectionManager that keeps the TLS
// connection to the cloud service (the second host for the types 342 and
// 346), and a data loop that receives the service's requests, one per
// receive, and hands each to the instrument's PelloraHandler. The thread
// ends after close(); the destructor waits for it.
#include "Device/PelloraLink.h"
#include "Device/connectionHelper.h"
#include "pellora/ConnectionManager.h"
#include "pellora/PelloraHandler.h"

#include <filesystem>
#include <memory>
#include <string>

namespace quorral {

// Where and how an instrument's link connects, and what it answers with.
struct PelloraSettings {
    std::string host;   // PelloraHOST
    std::string host2;  // PelloraSecondHOST, for the types 342 and 346
    int port = 8006;
    std::filesystem::path caFile;
    std::string identificationText;
    std::string gx580Serial;
    std::string system;
    std::string version;
    // For tests; empty: the manager's own.
    std::function<void(std::chrono::seconds)> pause;
};

class PelloraConnection : public PelloraLink {
public:
    // Makes the handler and the manager and starts the manager's thread;
    // does no network work itself.
    PelloraConnection(std::shared_ptr<connectionHelper> connection, std::string deviceSerial, std::string devtype,
                      const PelloraSettings& settings);
    ~PelloraConnection() override;

    void close() override;
    bool isConnected() const override { return conn_manager_->isConnected(); }

    // The host the link connects to.
    const std::string& host() const { return conn_manager_->options().host; }

    // The manager's callback: one connection's data loop.
    void _start_data_loop();
    void _data_loop();

private:
    std::shared_ptr<connectionHelper> connection_;
    std::string devserial_;
    std::string devtype_;
    PelloraHandler handler_;
    std::unique_ptr<ConnectionManager> conn_manager_;
};

// The host an instrument's link connects to: the second for the types 342
// and 346, else the first.
const std::string& cloudHost(const std::string& devtype, const PelloraSettings& settings);

// The link of an instrument as the service runs it: the hosts and port of
// the installation, stationsCA.crt of the asset folder and the
// installation's identification text. Without a usable identification
// text no link is made: one error line says why and none is returned. With
// the instrument's host unset no link is made either, silently.
std::shared_ptr<PelloraLink> startPelloraConnection(const std::shared_ptr<connectionHelper>& connection,
                                                    const std::string& deviceSerial, const std::string& devtype);

// The text of a reply in the link's log line: escaped whole below 300
// bytes, else its first 40 bytes escaped, "...." and its length.
std::string pelloraReplyLogText(std::string_view reply);

}  // namespace quorral
