#pragma once
// The one update downloader of the process: it fetches the update archive
// of the running platform in the background, unpacks it into the update
// folder, records the version it holds in the file "version", and raises
// DOWNLOAD_START and DOWNLOAD_FINISH. At most one download runs at a time;
// a transfer without progress for 10 minutes ends as "failed". The version
// recorded is that of the manifest that named the archive's link. Without
// an update server (an empty address) nothing is requested. An update
// folder that cannot be made is logged and the state is "failed"; a download
// then fails ("download path does not exist").
#include "common/json.h"
#include "updates/httpsGet.h"
#include "updates/updateServerSettings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorral {

class EventManager;
class updateCheck;

enum class DownloadState { downloaded, downloading, unknown, failed };
std::string_view downloadStateText(DownloadState state);

// {"Request": "downloadUpdate", "Response": {"status": <state>}}
Json updateDownloadStatus(DownloadState state);

// The platform's package entry of a manifest: "platforms"."GX580" on the
// gateway box, else "platforms".<system>.<architecture>. Throws
// std::runtime_error when the manifest has none.
Json platformEntry(const Json& manifest, const std::string& gx580Serial, const std::string& system,
                   const std::optional<std::string>& architecture);

struct UpdateDownloaderEnv : UpdateServerSettings {
    std::string installedVersion;
    // Writes the archive at the address to the file; returns its length.
    // Gives up when the flag becomes true.
    std::function<std::uint64_t(const std::string& url, const std::filesystem::path& file,
                                const std::atomic<bool>& abort)>
        fetchFile;
    std::shared_ptr<updateCheck> checker;

    static UpdateDownloaderEnv installation();
};

class updateDownloader {
public:
    static constexpr std::chrono::milliseconds linkTimeout{5000};
    static constexpr std::chrono::seconds stallLimit{600};
    static constexpr std::uint64_t maxArchiveBytes = 1ull << 30;

    // Makes the update folder (a failure reaches the caller), starts the
    // link refresh on a thread of its own ("update-link", bounded by
    // linkTimeout) and reads "version". Each download runs on a thread of
    // its own ("update-dl").
    explicit updateDownloader(EventManager& eventManager, UpdateDownloaderEnv env = UpdateDownloaderEnv::installation());
    // stop().
    ~updateDownloader();
    // Gives up a running transfer and waits for the threads; later
    // downloads are not started (the state is returned). Safe to call twice.
    void stop();
    updateDownloader(const updateDownloader&) = delete;
    updateDownloader& operator=(const updateDownloader&) = delete;

    // Starts a download when one is needed (returns "downloading"), else
    // returns the state. Throws std::runtime_error("download path does not
    // exist") when the update folder is missing.
    DownloadState download(bool force = false);
    DownloadState dwnlStatus() const;
    // False when the installation names no update server.
    bool configured() const { return !env_.baseUrl.empty(); }
    std::string downloadedVersion() const;
    std::string updateZipLink() const;
    const std::filesystem::path& update_path() const { return env_.update_path; }

    void clearDownloadFolder();
    // Waits until the link refresh and any download have ended (tests).
    void waitIdle();

private:
    void _updateDownloadLink();
    void _download();
    bool _isNewestDownloaded() const;
    bool _isDownloadedOld() const;
    void setState(DownloadState state);

    EventManager& eventManager_;
    UpdateDownloaderEnv env_;
    mutable std::mutex mutex_;
    DownloadState state_ = DownloadState::unknown;
    std::string downloadedVersion_;
    std::string updateZipLink_;
    Json linkVersion_;  // "version" of the manifest that gave updateZipLink_
    std::atomic<bool> abort_{false};
    std::mutex threadMutex_;
    bool stopped_ = false;  // under threadMutex_
    std::jthread refreshThread_;
    std::jthread downloadThread_;
};

}  // namespace quorral
