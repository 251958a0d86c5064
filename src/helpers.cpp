/*
 * Answers questions about the machine and the process: which serial port carries a given USB id,
 * which TCP port can be listened on, where the program and its assets lie, and what a setting is
 * worth. Port lookup reads sysfs and compares ids as text, while the TCP check really opens and
 * listens. The path functions depend on the stored launch path, which therefore has to be set
 * before they are called. Several functions come as a pair, one with its inputs passed in and a
 * short one that supplies the real ones.
 */
#include "helpers.h"

#include "loadBuildParams.h"
#include "common/boundedFile.h"
#include "common/textLines.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <cstdint>
#endif


namespace quorral {

namespace fs = std::filesystem;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values.
std::string lowerCase(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

// Lower-case hexadecimal with at least four digits, as USB ids are written.
std::string hexId(int id) {
    // to_chars writes lower-case digits and no terminator, hence the text is built from the range.
    // An id of 1027 gives "403" and is padded to "0403".
    char digits[16];
    const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), id, 16);
    std::string text(digits, end);
    if (text.size() < 4) text.insert(0, 4 - text.size(), '0');
    return text;
}

// A USB id file of sysfs holds the id as hexadecimal text.
std::optional<int> readHexId(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    // Reading by word drops the trailing newline; a missing or empty file ends here as no id.
    if (!(in >> text)) return std::nullopt;
    int id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
    // The whole word must be hexadecimal: "0403" gives 1027, while "04g3" stops at the "g" and is
    // refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// True when `path` lies strictly below `root`.
bool isBelow(const fs::path& path, const fs::path& root) {
    // Compares whole path components, so "/sys2/a" is not below "/sys". Both paths must be in the
    // same resolved form for the comparison to hold.
    const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end() && p != path.end();
}

// The absolute path with symbolic links resolved as far as the path exists.
fs::path resolved(const fs::path& path) {
    // The error_code overloads keep this from throwing on a file system error; the weaker
    // fallbacks are the absolute path and then the path as given.
    std::error_code ec;
    fs::path result = fs::weakly_canonical(path, ec);
    if (!ec) return result;
    result = fs::absolute(path, ec);
    return ec ? path : result;
}

// No lock guards this text, so it must be set before other threads read it.
std::string& launchPathStore() {
    static std::string store;
    return store;
}

}  // namespace

// Lists the tty entries that have a device behind them, with USB ids where a parent folder holds
// them. An unreadable root or tty folder gives an empty list rather than an exception.
std::vector<SerialPortInfo> listSerialPorts(const fs::path& sysfsRoot) {
    std::vector<SerialPortInfo> ports;
    std::error_code ec;
    // The device paths below are canonical, so the root must be too, or the walk upwards would not
    // recognise it.
    const fs::path root = fs::weakly_canonical(sysfsRoot, ec);
    if (ec) return ports;
    fs::directory_iterator it(sysfsRoot / "class" / "tty", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entryError;
        const fs::path device = fs::canonical(it->path() / "device", entryError);
        // Entries without a resolvable "device" link, such as virtual terminals, are left out.
        if (entryError) continue;
        SerialPortInfo port{"/dev/" + it->path().filename().string(), std::nullopt, std::nullopt};
        // The id files belong to the USB device, some levels above the tty's own folder. The first
        // folder upwards with both files wins, so a hub further up cannot lend its ids; a port
        // with none is still listed.
        for (fs::path dir = device; isBelow(dir, root); dir = dir.parent_path()) {
            if (fs::exists(dir / "idVendor", entryError) && fs::exists(dir / "idProduct", entryError)) {
                port.vid = readHexId(dir / "idVendor");
                port.pid = readHexId(dir / "idProduct");
                break;
            }
        }
        ports.push_back(std::move(port));
    }
    // Directory order is unspecified, so sorting makes the first match repeatable. The order is by
    // text: ttyUSB10 comes before ttyUSB2.
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.device < b.device; });
    return ports;
}

// Returns the first listed port whose ids match. Ids are compared as padded text, so the caller
// must write "0403", not "403"; letter case does not matter.
std::optional<std::string> find_ftdi_port(std::string_view vid, std::string_view pid, int retries,
                                          const SerialPortLister& listPorts, const Pause& pause) {
    const std::string wantedVid = lowerCase(vid);
    const std::string wantedPid = lowerCase(pid);
    for (int pass = 0; pass < retries; ++pass) {
        for (const SerialPortInfo& port : listPorts()) {
            if (!port.vid || !port.pid || *port.vid == 0 || *port.pid == 0) continue;
            if (hexId(*port.vid) == wantedVid && hexId(*port.pid) == wantedPid) return port.device;
        }
        // Pauses between passes but not after the last: three retries mean three listings and at
        // most one second of pauses. Zero retries list nothing.
        if (pass + 1 < retries) pause(std::chrono::milliseconds(500));
    }
    return std::nullopt;
}

std::optional<std::string> find_ftdi_port(std::string_view vid, std::string_view pid, int retries) {
    return find_ftdi_port(
        vid, pid, retries, [] { return listSerialPorts(); },
        [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); });
}

bool is_port_free(int port) {
    // Checked before the cast to unsigned short below, which would wrap 65536 to 0.
    if (port < 0 || port > 65535) throw std::invalid_argument("port out of range: " + std::to_string(port));
    boost::asio::io_context context;
    // Both addresses must pass. The acceptor closes at the end of each round, so the first probe
    // does not block the second.
    for (const char* host : {"0.0.0.0", "127.0.0.1"}) {
        // Probed as the servers listen, with address reuse: a port whose only
        // users are closed connections waiting out TIME-WAIT is free for them.
        boost::asio::ip::tcp::acceptor acceptor(context);
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4(host),
                                                      static_cast<unsigned short>(port));
        boost::system::error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        // Listening is part of the probe, since a bind with address reuse can succeed where
        // listening then fails.
        if (!ec) acceptor.listen(1, ec);
        if (ec) return false;
    }
    return true;
}

int get_available_port(int start_port, std::ostream& out) {
    // Below 3000 just the start port is tried: from 80 the search goes to 3000, 3001 and so on. A
    // start above 65535 goes straight to the exception.
    for (int port = start_port; port <= 65535; port = port < 3000 ? 3000 : port + 1) {
        if (is_port_free(port)) {
            if (port != start_port) logDefaultPortUnavailable(start_port, port, out);
            return port;
        }
    }
    throw std::runtime_error("No available ports found");
}

int get_available_port(int start_port) { return get_available_port(start_port, std::cout); }

void logDefaultPortUnavailable(int defaultPort, int substitutePort, std::ostream& out) {
    out << "Warning. " << defaultPort << " is unavailable using " << substitutePort << " instead." << std::endl;
}

void logDefaultPortUnavailable(int defaultPort, int substitutePort) {
    logDefaultPortUnavailable(defaultPort, substitutePort, std::cout);
}

void setLaunchPath(std::string launchPath) { launchPathStore() = std::move(launchPath); }

const std::string& launchPath() { return launchPathStore(); }

bool is_running_as_executable(std::string_view launchPath) {
    // This program has no script form, so only the test programs (whose
    // names contain "test") count as development runs.
    return launchPath.find("test") == std::string_view::npos;
}

// Before a launch path is set the stored text is empty, which counts as an executable run.
bool is_running_as_executable() { return is_running_as_executable(launchPath()); }

fs::path executableFile() {
#if defined(_WIN32)
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // The call returns the number of characters written without the terminator, so this cuts the
    // buffer to the path.
    buffer.resize(length);
    return resolved(fs::path(buffer));
#elif defined(__APPLE__)
    std::uint32_t size = 0;
    // With no room given, this call just stores the size needed, which the next one uses.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return resolved(launchPath());
    // The size included the terminator, so the text is cut at its first NUL.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return resolved(buffer);
#else
    std::error_code ec;
    // The link target is already an absolute path; the launch path serves when /proc cannot be
    // read.
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    return ec ? resolved(launchPath()) : executable;
#endif
}

// An executable run finds its assets beside the program file, a test run in the folder fixed at
// build time.
fs::path getAssetsPath(std::string_view launchPath, const fs::path& executable) {
    if (is_running_as_executable(launchPath)) return resolved(executable).parent_path();
    return resolved(QUORRAL_SOURCE_ASSETS);
}

fs::path getAssetsPath() { return getAssetsPath(launchPath(), executableFile()); }

fs::path getExecutedPath(std::string_view launchPath, const fs::path& executable, std::string_view system) {
    if (!is_running_as_executable(launchPath)) return resolved(__FILE__);
    // Climbs out of the application bundle: from X.app/Contents/MacOS/X the three steps lead to
    // MacOS, Contents and X.app.
    if (system == "darwin") return resolved(fs::path(launchPath)).parent_path().parent_path().parent_path();
    return resolved(executable);
}

fs::path getExecutedPath() { return getExecutedPath(launchPath(), executableFile(), buildParams().system); }

namespace {

// The value that the first line beginning with var_name gives, or none when
// no line decides (no file, no such line, no "=" in it, a read failure).
std::optional<std::string> valueFromFile(std::string_view var_name, const fs::path& file) {
    const BoundedFile text = readBoundedFile(file, fileBounds::document);
    if (!text) return std::nullopt;
    for (const std::string& line : splitLines(text.text)) {
        if (!line.starts_with(var_name)) continue;
        const auto first = line.find('=');
        if (first == std::string::npos) return std::nullopt;
        const auto second = line.find('=', first + 1);
        // The value ends at a second "=" if there is one: "KEY=a=b" has them at 3 and 5, which
        // leaves "a".
        const std::string_view value = std::string_view(line).substr(
            first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        return std::string(trimWhitespace(value));
    }
    return std::nullopt;
}

}  // namespace

// The file takes precedence over the process environment. A line "KEY=" also decides, with an
// empty value, and the environment is then not asked.
std::string get_env_variable(std::string_view var_name, const fs::path& file) {
    try {
        if (auto value = valueFromFile(var_name, file)) return *value;
    } catch (const std::exception&) {
        // A file that cannot be read leaves the process environment to decide.
    }
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. An
    // unset variable comes back as empty text, the same as one set to nothing.
    const char* value = std::getenv(std::string(var_name).c_str());
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace quorral
