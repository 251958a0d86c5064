#include "requestActions/wifiTool.h"

#include <sstream>
#include <stdexcept>

namespace quorral {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// The fields of a terse nmcli line: ":" separates, "\:" and "\\" are escapes.
std::vector<std::string> terseFields(const std::string& line) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            fields.back() += line[++i];
        } else if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

}  // namespace

std::string activeSsid(const std::string& nmcliOutput) {
    std::string joined;
    bool any = false;
    std::size_t pos = 0;
    while (pos < nmcliOutput.size()) {
        std::size_t end = nmcliOutput.find('\n', pos);
        if (end == std::string::npos) end = nmcliOutput.size();
        std::string line = nmcliOutput.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = end + 1;
        if (line.rfind("yes", 0) != 0) continue;
        const auto fields = terseFields(line);
        const std::string ssid = fields.size() > 1 ? fields[1] : fields[0];
        if (any) joined += '\n';
        joined += ssid;
        any = true;
    }
    return trimmed(joined);
}

void checkSsid(const std::string& ssid) {
    if (!ssid.empty() && ssid.front() == '-') throw std::invalid_argument("an SSID beginning with \"-\" is refused");
}

std::string terseValue(const std::string& text) {
    std::string joined;
    for (const auto& field : terseFields(trimmed(text))) {
        if (!joined.empty()) joined += ':';
        joined += field;
    }
    return joined;
}

std::vector<std::string> wifiConnections(const std::string& nmcliOutput, std::size_t limit) {
    std::vector<std::string> active, other;
    std::istringstream lines(nmcliOutput);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto fields = terseFields(line);
        if (fields.size() < 3 || fields[1] != "802-11-wireless" || fields[0].empty()) continue;
        (fields[2] == "yes" ? active : other).push_back(fields[0]);
    }
    active.insert(active.end(), other.begin(), other.end());
    if (active.size() > limit) active.resize(limit);
    return active;
}

std::vector<std::string> networkQuery() { return {"nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi"}; }

std::vector<std::string> connectionList() { return {"nmcli", "-t", "-f", "UUID,TYPE,ACTIVE", "connection", "show"}; }

std::vector<std::string> ssidQuery(const std::string& uuid) {
    return {"nmcli", "-g", "802-11-wireless.ssid", "connection", "show", "uuid", uuid};
}

std::vector<std::string> keyQuery(const std::string& uuid) {
    return {"sudo", "nmcli", "-s", "-g", "802-11-wireless-security.psk", "connection", "show", "uuid", uuid};
}

std::vector<std::string> rescanCommand() { return {"nmcli", "dev", "wifi", "rescan"}; }

std::vector<std::string> connectCommand(const std::string& ssid) {
    return {"nmcli", "--ask", "dev", "wifi", "connect", ssid};
}

}  // namespace quorral
