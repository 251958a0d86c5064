#pragma once
// What the update parts need to ask the update server for this platform's
// package: the update folder, the server's base address, the box's serial
// and the platform, and the manifest fetcher. The downloader and the
// "installUpdate" action take these from the installation alike.
#include "updates/httpsGet.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quorral {

struct UpdateServerSettings {
    std::filesystem::path update_path;
    std::string baseUrl;  // updateServerURL, empty when none is configured
    std::string gx580Serial;
    std::string system;
    std::optional<std::string> architecture;
    TextFetcher fetch;

    static UpdateServerSettings installation();
};

}  // namespace quorral
