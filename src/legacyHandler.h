#pragma once
// Makes sure that the gateway box's systemd unit file sets
// "KillMode=process" in its [Service] section, so that stopping the service
// ends only the gateway's main process and leaves the processes it started.
#include <filesystem>
#include <iosfwd>
#include <string_view>

namespace quorral {

inline constexpr std::string_view service_file = "/etc/systemd/system/quorral.service";

// Adds the line "KillMode=process" as the last line of the first [Service]
// section unless some line already contains "KillMode=". A missing file is
// reported on `out` as "Error: <path> no service file found.". The file is
// replaced atomically (its mode kept); read and write failures throw.
void ensure_killmode_process(const std::filesystem::path& path, std::ostream& out);
void ensure_killmode_process(const std::filesystem::path& path);

// Runs the fix on the gateway box only, that is when gatewaySerial is not
// empty. A failure to read or write the unit file is reported on `err` and
// does not stop the program.
void fixServiceUnit(std::string_view gatewaySerial, const std::filesystem::path& path, std::ostream& out,
                    std::ostream& err);
void fixServiceUnit(std::string_view gatewaySerial);

}  // namespace quorral
