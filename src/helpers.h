#pragma once
// Answers about the running environment: serial adapters, free TCP ports,
// where the program and its asset folder lie, and system-wide environment
// variables. None of these functions keeps state between calls.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

// One serial port as the port listing reports it. The USB ids are missing
// for ports that are not on USB.
struct SerialPortInfo {
    std::string device;
    std::optional<int> vid;
    std::optional<int> pid;
};

using SerialPortLister = std::function<std::vector<SerialPortInfo>()>;
using Pause = std::function<void(std::chrono::milliseconds)>;

// Lists the serial ports known to the kernel under <sysfsRoot>/class/tty,
// sorted by name. A port's USB ids are read from the nearest folder above
// its device that holds idVendor and idProduct; its device name is
// "/dev/<tty name>". Virtual terminals without a device are left out.
std::vector<SerialPortInfo> listSerialPorts(const std::filesystem::path& sysfsRoot = "/sys");

// The device name of the first listed port whose vendor and product ids,
// written as lower-case hexadecimal of at least four digits, equal vid and
// pid (compared in lower case). The ports are listed up to `retries` times
// with a pause of 0.5 s between two listings; none when nothing matched.
std::optional<std::string> find_ftdi_port(std::string_view vid = "0403", std::string_view pid = "6001",
                                          int retries = 3);
std::optional<std::string> find_ftdi_port(std::string_view vid, std::string_view pid, int retries,
                                          const SerialPortLister& listPorts, const Pause& pause);

// True when a TCP listener could be opened on the port both on 0.0.0.0 and
// on 127.0.0.1 with address reuse, as the servers listen: connections
// waiting out TIME-WAIT do not hold the port. Nothing stays open afterwards.
// Throws std::invalid_argument for a number outside 0..65535.
bool is_port_free(int port);

// The first free port from start_port on; a taken start port below 3000
// continues the search at 3000. A substitute port is announced through
// logDefaultPortUnavailable. Throws std::runtime_error("No available ports
// found") when no port up to 65535 is free.
int get_available_port(int start_port, std::ostream& out);
int get_available_port(int start_port);

// Writes "Warning. <defaultPort> is unavailable using <substitutePort> instead."
// as one line (standard output by default).
void logDefaultPortUnavailable(int defaultPort, int substitutePort, std::ostream& out);
void logDefaultPortUnavailable(int defaultPort, int substitutePort);

// Records the launch path (argv[0], unchanged). Called once by the program
// entry before any thread starts.
void setLaunchPath(std::string launchPath);
const std::string& launchPath();

// True when the program runs packaged, false for a development run. A launch
// path containing "test" marks a development run (the test programs).
bool is_running_as_executable(std::string_view launchPath);
bool is_running_as_executable();

// The running program's own executable file, symbolic links resolved.
std::filesystem::path executableFile();

// The asset folder: packaged, the folder holding the executable file;
// in a development run, the source tree's asset folder.
std::filesystem::path getAssetsPath(std::string_view launchPath, const std::filesystem::path& executable);
std::filesystem::path getAssetsPath();

// Where the running program lies: packaged on "darwin", the application
// bundle three levels above the resolved launch path; packaged elsewhere,
// the executable file; in a development run, this unit's source file.
std::filesystem::path getExecutedPath(std::string_view launchPath, const std::filesystem::path& executable,
                                      std::string_view system);
std::filesystem::path getExecutedPath();

// The value of a system-wide environment variable. The first line of `file`
// that begins with var_name decides: its text between the first and the
// second "=", trimmed. Without such a line (or on any failure reading the
// file) the process environment decides. Empty when nothing is found.
std::string get_env_variable(std::string_view var_name, const std::filesystem::path& file = "/etc/environment");

}  // namespace quorral
