/*
 * Announces this machine on the local network: a background thread repeatedly sends one UDP
 * datagram per listed IPv4 address, to that interface's broadcast address where one is known. The
 * address list is read anew in each cycle, from the function given in the options or else from
 * getifaddrs, with a host name lookup and the source address of a route as fallbacks; serial,
 * platform, ports and version stay as they were at construction. A failing cycle or interface is
 * logged and the thread carries on, but a failure to set up the socket ends it. `lifecycle_`
 * serializes start and stop, and stop waits for the thread.
 */
#include "addressBroadcaster/AddressBroadcaster.h"

#include "common/fileDescriptor.h"
#include "common/localRoute.h"

#include "constants.h"
#include "logger.h"
#include "common/stoppableSleep.h"
#include "common/threadName.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace quorral {

namespace {

// The destination for entries that have no broadcast address of their own.
constexpr const char* limitedBroadcast = "255.255.255.255";

// Takes the error number as an argument so that the caller reads errno at once, before another
// call can change it.
std::runtime_error systemFailure(int err) { return std::runtime_error(std::strerror(err)); }

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, IfaddrsFree>;

// The interface list, or none when it cannot be read.
std::optional<IfaddrsList> readInterfaces(std::string& failure) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        failure = std::strerror(errno);
        return std::nullopt;
    }
    return IfaddrsList(list);
}

// The dotted form of an IPv4 socket address; none for a missing one.
std::optional<std::string> dotted(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // inet_ntop cannot run out of room here: INET_ADDRSTRLEN covers the longest dotted address and
    // its terminator.
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) throw systemFailure(errno);
    return std::string(text);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string orNone(const std::optional<std::string>& text) { return text ? *text : "None"; }

// [('eth0', '10.0.0.5', '10.0.0.255'), ('primary', '10.0.0.5', None)]
std::string entryListText(const std::vector<InterfaceEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (i > 0) out += ", ";
        out += "(" + quoted(e.interface_name) + ", " + quoted(e.ip_address) + ", " +
               (e.broadcast_address ? quoted(*e.broadcast_address) : "None") + ")";
    }
    return out + "]";
}

// The entries of the interface list, in its order of interfaces.
std::vector<InterfaceEntry> enumeratedEntries(const ifaddrs* list) {
    logger().info("Using interface enumeration (getifaddrs) to detect network interfaces");
    // The list holds one node per address; an interface's nodes are taken
    // together, in the order in which interfaces first appear.
    std::vector<std::string> names;
    for (const ifaddrs* node = list; node != nullptr; node = node->ifa_next) {
        if (node->ifa_name != nullptr && std::find(names.begin(), names.end(), node->ifa_name) == names.end()) {
            names.emplace_back(node->ifa_name);
        }
    }
    std::vector<InterfaceEntry> entries;
    for (const auto& name : names) {
        // Caught per interface, so one that cannot be processed does not cost the entries of the
        // others.
        try {
            for (const ifaddrs* node = list; node != nullptr; node = node->ifa_next) {
                if (node->ifa_name == nullptr || name != node->ifa_name) continue;
                // Nodes for IPv6 and hardware addresses share the list, and a node may have no
                // address at all.
                if (node->ifa_addr == nullptr || node->ifa_addr->sa_family != AF_INET) continue;
                const auto address = dotted(node->ifa_addr);
                // The union member holds a peer address on point-to-point links.
                const auto broadcast =
                    address && (node->ifa_flags & IFF_BROADCAST) != 0
                        ? interfaceBroadcast(*address, dotted(node->ifa_broadaddr), dotted(node->ifa_netmask))
                        : std::nullopt;
                logger().info("Found interface " + name + ": " + orNone(address) + " (broadcast: " + orNone(broadcast) +
                              ")");
                if (!address) continue;
                // Other machines cannot reach a loopback address, so it is logged but not
                // announced.
                if (address->starts_with("127.")) {
                    logger().info("Skipping loopback interface " + name + ": " + *address);
                } else {
                    entries.push_back({name, *address, broadcast});
                }
            }
        } catch (const std::exception& e) {
            logger().warning("Error processing interface " + name + ": " + e.what());
        }
    }
    return entries;
}

// The IPv4 addresses of the machine's host name, each once, in the
// resolver's order.
std::vector<std::string> hostNameAddresses() {
    char host[256] = {};
    // One byte less than the zeroed buffer holds, because a truncated name may come back without a
    // terminator.
    if (::gethostname(host, sizeof host - 1) != 0) throw systemFailure(errno);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host, nullptr, &hints, &found);
    // EAI_SYSTEM means that the real reason is in errno; other codes have their own texts.
    if (rc != 0) throw std::runtime_error(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, &::freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const auto text = dotted(a->ai_addr);
        if (text && std::find(addresses.begin(), addresses.end(), *text) == addresses.end()) addresses.push_back(*text);
    }
    return addresses;
}

std::vector<InterfaceEntry> hostNameEntries() {
    const auto addresses = hostNameAddresses();
    std::string listed = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i) listed += (i > 0 ? ", " : "") + quoted(addresses[i]);
    logger().info("Host name lookup (getaddrinfo) addresses: " + listed + "]");
    return hostAddressEntries(addresses);
}

// Two lower-case digits with a leading zero, so 10 gives "0a"; the buffer holds these and the
// terminator.
std::string hexPair(unsigned char byte) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", byte);
    return text;
}

}  // namespace

std::vector<InterfaceEntry> hostAddressEntries(const std::vector<std::string>& addresses) {
    std::vector<InterfaceEntry> entries;
    for (const auto& address : addresses) {
        if (address.starts_with("127.")) continue;
        // The net is taken to be a /24 whatever its real mask.
        const auto lastDot = address.rfind('.');
        if (lastDot == std::string::npos) continue;
        entries.push_back({"unknown", address, address.substr(0, lastDot) + ".255"});
    }
    return entries;
}

// Prefers what the system reports, unless that is the interface's own address or all zeros, which
// is no usable broadcast address. Otherwise it is worked out from address and netmask; none is
// returned when the mask is missing or either text does not parse, and the sender then uses the
// limited broadcast.
std::optional<std::string> interfaceBroadcast(const std::string& address, const std::optional<std::string>& reported,
                                              const std::optional<std::string>& netmask) {
    if (reported && *reported != address && *reported != "0.0.0.0") return reported;
    in_addr host{};
    in_addr mask{};
    if (!netmask || ::inet_pton(AF_INET, address.c_str(), &host) != 1 ||
        ::inet_pton(AF_INET, netmask->c_str(), &mask) != 1) {
        return std::nullopt;
    }
    // Converted to host byte order so that the mask can be compared with plain constants.
    const std::uint32_t bits = ntohl(mask.s_addr);
    // A /31 or /32 net has no broadcast address.
    if (bits == 0xffffffffu || bits == 0xfffffffeu) return std::nullopt;
    in_addr broadcast{};
    broadcast.s_addr = htonl(ntohl(host.s_addr) | ~bits);
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &broadcast, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

std::string publicAddressProbe() {
    const auto& installation = constants().installation;
    const auto it = installation.find("publicAddressProbe");
    return it != installation.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Serial and platform are determined once, here, so a later change of network hardware does not
// alter what a running broadcaster announces. get_platform_info throws when uname fails, and
// construction fails with it.
AddressBroadcaster::AddressBroadcaster(Options options)
    : port(options.port),
      broadcast_port(options.broadcast_port),
      broadcast_interval(options.broadcast_interval),
      uiAddress(std::move(options.ui_address)),
      serial(announced_serial(options.serial)),
      platform(get_platform_info()),
      websocket_port(options.websocket_port),
      version(std::move(options.version)),
      probe_(std::move(options.publicAddressProbe)),
      listAddresses_(std::move(options.listAddresses)) {}

// The thread uses this object's members, so it has to be joined before they are destroyed.
AddressBroadcaster::~AddressBroadcaster() { stop(); }

std::string AddressBroadcaster::get_platform_info() {
    utsname names{};
    if (::uname(&names) != 0) throw std::system_error(errno, std::generic_category(), "uname");
    const std::string system = names.sysname;
    return system == "Darwin" ? "macOS" : system;
}

// Takes the first hardware address in the interface list that is not loopback, is six bytes long
// and is not all zeros, written as colon-separated hex pairs. The result depends on the list's
// order, so added or reordered interfaces can change it. Failure gives "unknown" and no exception,
// which lets the constructor go on.
std::string AddressBroadcaster::get_machine_serial() {
    try {
        std::string failure;
        auto list = readInterfaces(failure);
        if (!list) throw std::runtime_error(failure);
        for (const ifaddrs* node = list->get(); node != nullptr; node = node->ifa_next) {
            if (node->ifa_addr == nullptr || node->ifa_addr->sa_family != AF_PACKET) continue;
            if ((node->ifa_flags & IFF_LOOPBACK) != 0) continue;
            const auto* link = reinterpret_cast<const sockaddr_ll*>(node->ifa_addr);
            if (link->sll_halen != 6) continue;
            bool allZero = true;
            for (int i = 0; i < 6; ++i) allZero = allZero && link->sll_addr[i] == 0;
            if (allZero) continue;
            std::string text;
            for (int i = 0; i < 6; ++i) text += (i > 0 ? ":" : "") + hexPair(link->sll_addr[i]);
            return text;
        }
        throw std::runtime_error("no hardware address found");
    } catch (const std::exception& e) {
        logger().warning(std::string("Could not get machine serial: ") + e.what());
        return "unknown";
    }
}

// An empty serial counts as missing; the hardware address is looked up only in that case.
std::string AddressBroadcaster::announced_serial(const std::optional<std::string>& boxSerial) {
    return boxSerial && !boxSerial->empty() ? *boxSerial : get_machine_serial();
}

std::string AddressBroadcaster::get_local_ip() const {
    // Loopback stands for "no route found"; get_all_local_ips compares against this same text to
    // tell that case apart.
    return routeSourceAddress(probe_).value_or("127.0.0.1");
}

// The host name lookup is tried only when the interface list cannot be read. A list that was read
// but holds no usable address comes back empty, and broadcastCycle deals with that.
std::vector<InterfaceEntry> AddressBroadcaster::get_all_local_ips() const {
    std::vector<InterfaceEntry> entries;
    try {
        std::string failure;
        if (auto list = readInterfaces(failure)) {
            entries = enumeratedEntries(list->get());
        } else {
            logger().warning("Interface enumeration not available (" + failure + "), using fallback method");
            entries = hostNameEntries();
        }
    } catch (const std::exception& e) {
        logger().error(std::string("Error getting all local IPs: ") + e.what());
        // The assignment above did not take place when its right side threw, so `entries` is still
        // empty and ends up with the primary address at most.
        const auto primary = get_local_ip();
        if (primary != "127.0.0.1") entries.push_back({"primary", primary, std::nullopt});
    }
    logger().info("Total interfaces detected: " + std::to_string(entries.size()));
    return entries;
}

std::vector<InterfaceEntry> AddressBroadcaster::addressList() const {
    return listAddresses_ ? listAddresses_() : get_all_local_ips();
}

void AddressBroadcaster::start() {
    std::lock_guard lifecycle(lifecycle_);
    if (running) {
        logger().warning("Address broadcaster is already running");
        return;
    }
    // Set before the thread is created and taken back if creation throws, so that a later start
    // can try again.
    running = true;
    try {
        thread = std::jthread([this](std::stop_token stop) {
            nameThisThread("broadcast");
            _broadcast_loop(stop);
        });
    } catch (...) {
        running = false;
        throw;
    }
    // This reading serves the log lines below; the thread makes its own. Both can happen at the
    // same time, so a `listAddresses` function given in the options must cope with calls from two
    // threads.
    const auto entries = addressList();
    logger().info("Address broadcaster started (broadcasting on port " + std::to_string(broadcast_port) + ")");
    for (const auto& e : entries) {
        logger().info("  - Broadcasting on " + e.interface_name + ": " + e.ip_address + " -> " +
                      e.broadcast_address.value_or("<broadcast>"));
    }
}

// Does nothing when not started or already stopped. The lock is held during the join, which works
// because the broadcast thread does not take it; a function called on that thread must therefore
// not call start or stop, or both would wait for ever.
void AddressBroadcaster::stop() {
    std::lock_guard lifecycle(lifecycle_);
    if (!running) return;
    logger().info("Stopping address broadcaster");
    running = false;
    // The loop watches the stop token, not `running`, so without this request the join would not
    // return. If the thread has already ended after a fatal error, the join returns at once.
    thread.request_stop();
    if (thread.joinable()) thread.join();
    logger().info("Address broadcaster stopped");
}

void AddressBroadcaster::_broadcast_loop(const std::stop_token& stop) {
    try {
        logger().info("Starting address broadcaster on port " + std::to_string(broadcast_port));
        // The socket is opened, used and closed by this thread alone.
        const FileDescriptor sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (sock.get() < 0) throw systemFailure(errno);
        const int on = 1;
        // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
        if (::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) throw systemFailure(errno);
        if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw systemFailure(errno);
        while (!stop.stop_requested()) {
            // An exception from a cycle is caught inside the loop, so the next cycle is tried
            // again after the usual pause.
            try {
                broadcastCycle(sock.get());
            } catch (const std::exception& e) {
                logger().error(std::string("Error during broadcast: ") + e.what());
            }
            // The pause follows the sending, so the time between two announcements is the interval
            // plus the length of a cycle. It lies outside the try block, so a cycle that keeps
            // failing does not spin.
            sleepUnlessStopped(stop, broadcast_interval);
        }
    } catch (const std::exception& e) {
        // The loop ends here; `running` stays set until stop.
        logger().error(std::string("Fatal error in broadcast loop: ") + e.what());
    }
}

void AddressBroadcaster::broadcastCycle(int sock) {
    auto entries = addressList();
    // Something is announced even with an empty list. The address is then that of the route, or
    // loopback if there is none, and it goes to the limited broadcast.
    if (entries.empty()) entries.push_back({"primary", get_local_ip(), std::nullopt});
    const auto flaskPort = uiPortOf(uiAddress);
    // Gathered before the sending starts, because each record carries the whole list besides its
    // own address.
    std::vector<std::string> addresses;
    for (const auto& e : entries) addresses.push_back(e.ip_address);
    logger().info("All local IPs: " + entryListText(entries));

    for (const auto& e : entries) {
        DiscoveryRecord record;
        record.address = e.ip_address;
        record.interface = e.interface_name;
        record.addresses = addresses;
        record.port = port;
        record.timestamp = static_cast<std::int64_t>(std::time(nullptr));
        record.flask_port = flaskPort;
        record.websocket_port = websocket_port;
        record.serial = serial;
        record.platform = platform;
        record.version = version;
        const auto payload = record.text();

        sockaddr_in target{};
        target.sin_family = AF_INET;
        // The port is cut to 16 bits, so it has to lie within 0 to 65535 to arrive unchanged.
        target.sin_port = htons(static_cast<std::uint16_t>(broadcast_port));
        const auto destination = e.broadcast_address.value_or(limitedBroadcast);
        // Collects either kind of error, a destination that does not parse or a failed send, for
        // one log line; the loop then moves on to the next entry.
        std::string failure;
        if (::inet_pton(AF_INET, destination.c_str(), &target.sin_addr) != 1) {
            failure = "invalid broadcast address " + destination;
        } else if (::sendto(sock, payload.data(), payload.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0) {
            failure = std::strerror(errno);
        }
        if (!failure.empty()) {
            logger().error("Error broadcasting on " + e.interface_name + " (" + e.ip_address + "): " + failure);
        }
    }
}

}  // namespace quorral
