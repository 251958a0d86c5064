#pragma once
// Announces the running gateway on the local network: while it runs, a
// thread of its own ("broadcast") sends, in cycles separated by a pause, one UDP
// broadcast datagram (DiscoveryRecord) for each local IPv4 address to
// `broadcast_port`. The addresses are enumerated afresh in every cycle.
// Nothing listens for answers.
#include "addressBroadcaster/DiscoveryRecord.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quorral {

// One local address. Without a broadcast address the datagram goes to the
// limited broadcast address 255.255.255.255.
struct InterfaceEntry {
    std::string interface_name;
    std::string ip_address;
    std::optional<std::string> broadcast_address;

    bool operator==(const InterfaceEntry&) const = default;
};

// The entries of the host-name path: every address that does not begin
// with "127.", named "unknown", with the broadcast address of its /24 net.
std::vector<InterfaceEntry> hostAddressEntries(const std::vector<std::string>& addresses);

// The broadcast address to use for an interface address: the one the
// system reports, unless it is missing, 0.0.0.0 or the address itself (an
// address configured without one); then the broadcast address of its net,
// from the net mask. None for a /31 or /32 net or without a mask.
std::optional<std::string> interfaceBroadcast(const std::string& address, const std::optional<std::string>& reported,
                                              const std::optional<std::string>& netmask);

// The installation's setting "publicAddressProbe": the public IPv4 address
// whose route tells the primary local address; empty when unset.
std::string publicAddressProbe();

class AddressBroadcaster {
public:
    using AddressLister = std::function<std::vector<InterfaceEntry>()>;

    struct Options {
        int port = 5000;                                // the JSON API port
        int broadcast_port = 37020;                     // UDP destination port
        std::chrono::milliseconds broadcast_interval{5000};  // pause after each cycle
        std::optional<std::string> ui_address;          // the web UI's base address
        std::optional<std::string> serial;              // identity; empty or none: the MAC address
        std::optional<int> websocket_port;
        std::optional<std::string> version;
        // Numeric IPv4 address that get_local_ip "connects" to; nothing is
        // sent to it. Empty: the primary address is "127.0.0.1".
        std::string publicAddressProbe;
        // The addresses of one cycle; get_all_local_ips when empty.
        AddressLister listAddresses;
    };

    // Opens no socket and starts no thread.
    explicit AddressBroadcaster(Options options);
    AddressBroadcaster() : AddressBroadcaster(Options{}) {}
    // Stops the broadcast.
    ~AddressBroadcaster();
    AddressBroadcaster(const AddressBroadcaster&) = delete;
    AddressBroadcaster& operator=(const AddressBroadcaster&) = delete;

    // The operating system's name; "Darwin" reads "macOS".
    static std::string get_platform_info();
    // The first hardware address of a non-loopback interface as
    // aa:bb:cc:dd:ee:ff; "unknown" (with a warning) when there is none.
    static std::string get_machine_serial();
    // The serial the announcement carries: the gateway box's when given and
    // not empty, else get_machine_serial().
    static std::string announced_serial(const std::optional<std::string>& boxSerial);
    // The local IPv4 address of the route to publicAddressProbe, found by
    // a UDP connect that sends nothing; "127.0.0.1" without one.
    std::string get_local_ip() const;
    // The machine's IPv4 addresses other than loopback, from the interface
    // list (getifaddrs), or from the host name when that list cannot be
    // read. Failures are logged, never passed on.
    std::vector<InterfaceEntry> get_all_local_ips() const;

    // Starts the loop thread and logs the addresses it will announce. A
    // second start while running only logs a warning.
    void start();
    // Ends the pause at once and waits for the loop thread. Does nothing
    // when not running. Safe from any thread but the loop thread itself.
    void stop();
    bool is_running() const { return running.load(); }

    const int port;
    const int broadcast_port;
    const std::chrono::milliseconds broadcast_interval;
    const std::optional<std::string> uiAddress;
    const std::string serial;
    const std::string platform;
    const std::optional<int> websocket_port;
    const std::optional<std::string> version;

private:
    // Cycles, each followed by a pause that stop() cuts short.
    void _broadcast_loop(const std::stop_token& stop);
    void broadcastCycle(int sock);
    std::vector<InterfaceEntry> addressList() const;

    const std::string probe_;
    const AddressLister listAddresses_;

    std::atomic<bool> running{false};
    std::jthread thread;
    // Serialises start and stop.
    std::mutex lifecycle_;
};

}  // namespace quorral
