#include "requestActions/wifiTool.h"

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

std::vector<std::string> networkQuery() { return {"nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi"}; }

std::vector<std::string> keyQuery(const std::string& ssid) {
    return {"sudo", "nmcli", "-s", "-g", "802-11-wireless-security.psk", "connection", "show", ssid};
}

std::vector<std::string> rescanCommand() { return {"nmcli", "dev", "wifi", "rescan"}; }

std::vector<std::string> connectCommand(const std::string& ssid) {
    return {"nmcli", "--ask", "dev", "wifi", "connect", ssid};
}

}  // namespace quorral
