#pragma once
// What the Wi-Fi actions ask of NetworkManager's nmcli. The Wi-Fi password
// is handed to nmcli on its standard input ("--ask"), never on a command
// line; an SSID beginning with "-" is refused, so that it is never read as
// an option.
#include "common/childProcess.h"

#include <functional>
#include <string>
#include <vector>

namespace quorral {

// Runs one tool command; tests replace it.
using ToolRunner = std::function<ChildResult(const std::vector<std::string>& argv, const ChildOptions& options)>;

// The active network's name from "nmcli -t -f ACTIVE,SSID dev wifi": the
// second field of every line beginning "yes", joined by line breaks and
// trimmed. The terse form's escapes ("\:" and "\\") are undone.
std::string activeSsid(const std::string& nmcliOutput);

// Throws std::invalid_argument for an SSID that nmcli would read as an option.
void checkSsid(const std::string& ssid);

// A terse nmcli value with its escapes undone.
std::string terseValue(const std::string& text);

// The Wi-Fi connections of "nmcli -t -f UUID,TYPE,ACTIVE connection show",
// active ones first; at most `limit`.
std::vector<std::string> wifiConnections(const std::string& nmcliOutput, std::size_t limit);

std::vector<std::string> networkQuery();
std::vector<std::string> connectionList();
// The SSID and the key stored in one connection, named by its UUID.
std::vector<std::string> ssidQuery(const std::string& uuid);
std::vector<std::string> keyQuery(const std::string& uuid);
std::vector<std::string> rescanCommand();
// The password goes to standard input: "<password>\n".
std::vector<std::string> connectCommand(const std::string& ssid);

}  // namespace quorral
