#pragma once
// GET "/download-logs": the support bundle. The log folder gets a copy of
// the download catalogue, one setup file per connected instrument and
// "system_info.txt"; then the whole log folder is packed into
// "Quorral_logs_<yymmdd>.zip" in the data folder and sent. One bundle is
// built at a time, so requests never share the working files; the archive
// is written under a name of its own and renamed, and each reply sends the
// archive it built even when a later request replaces it.
//
// The bundle holds no secret: log lines never carry passwords, keys or
// tokens, and no settings or key files are added.
#include "UserInterface/webui/WebMessage.h"
#include "UserInterface/webui/systemInfo.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorral {

struct SetupSource {
    std::string type;
    std::string serial;
    // The instrument's active setup file; throws or gives none on failure.
    std::function<std::optional<std::string>()> download;
};

struct LogBundleInputs {
    std::filesystem::path dataFolder;
    // (allowed, refusal text) for a client address and token.
    std::function<std::pair<bool, std::string>(const std::string&, const std::string&)> permission;
    std::function<std::vector<SetupSource>()> instruments;
    SystemInfoSources systemInfo;
    // The pause before the archive is sent.
    std::chrono::milliseconds sendPause{1000};
};

// The client a bundle request is judged by: the peer, or "X-Forwarded-For"
// when the peer is 127.0.0.1 (a local proxy).
std::string bundleClientAddress(const WebRequest& request);

// The archive's name for the local date.
std::string bundleArchiveName(std::time_t now);

WebReply downloadLogBundle(const WebRequest& request, const LogBundleInputs& inputs);

}  // namespace quorral
