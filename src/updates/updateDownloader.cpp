/*
 * Runs the update download in the background behind a small state machine. The constructor drops a
 * download that is no longer newer and refreshes the archive link on one thread; download()
 * decides under mutex_ whether a transfer is due and hands it to another. mutex_ guards the state,
 * the recorded version and the link with its version, threadMutex_ the thread objects and
 * stopped_. _updateDownloadLink() and _download() lock mutex_ alone, so threadMutex_ can be held
 * while they are joined.
 */
#include "updates/updateDownloader.h"

#include "CallbackManager.h"
#include "common/atomicFile.h"
#include "constants.h"
#include "logger.h"
#include "common/requestJson.h"
#include "common/threadName.h"
#include "updates/updateCheck.h"
#include "updates/updaterFile.h"
#include "updates/zipExtract.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorral {

namespace fs = std::filesystem;

namespace {

// White space alone gives "". For " 2.4.1\n" the first kept index is 1 and the last 5, so 5 - 1 +
// 1 = 5 characters stay; a line end in the "version" file would otherwise fail the exact compare
// in _isNewestDownloaded().
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

std::string_view downloadStateText(DownloadState state) {
    switch (state) {
        case DownloadState::downloaded: return "downloaded";
        case DownloadState::downloading: return "downloading";
        case DownloadState::unknown: return "unknown";
        case DownloadState::failed: return "failed";
    }
    return "unknown";
}

Json updateDownloadStatus(DownloadState state) {
    return Json{{"Request", "downloadUpdate"}, {"Response", {{"status", std::string(downloadStateText(state))}}}};
}

Json platformEntry(const Json& manifest, const std::string& gx580Serial, const std::string& system,
                   const std::optional<std::string>& architecture) {
    if (!manifest.is_object() || !manifest.contains("platforms") || !manifest["platforms"].is_object()) {
        throw std::runtime_error("The manifest has no \"platforms\"");
    }
    const Json& platforms = manifest["platforms"];
    // A serial settles the choice: without a "GX580" entry this throws and does not fall back to
    // system and architecture.
    if (!gx580Serial.empty()) {
        if (!platforms.contains("GX580") || !platforms["GX580"].is_object()) {
            throw std::runtime_error("The manifest has no entry \"GX580\"");
        }
        return platforms["GX580"];
    }
    // Each level is tested before the next lookup, and an absent architecture ends the test before
    // it is dereferenced; for "linux" the message then ends in "linux None".
    if (!platforms.contains(system) || !platforms[system].is_object() || !architecture ||
        !platforms[system].contains(*architecture) || !platforms[system][*architecture].is_object()) {
        throw std::runtime_error("The manifest has no entry for " + system + " " + architecture.value_or("None"));
    }
    return platforms[system][*architecture];
}

UpdateDownloaderEnv UpdateDownloaderEnv::installation() {
    UpdateDownloaderEnv env;
    static_cast<UpdateServerSettings&>(env) = UpdateServerSettings::installation();
    env.installedVersion = constants().installedVersion;
    env.fetchFile = [](const std::string& url, const fs::path& file, const std::atomic<bool>& abort) {
        HttpsOptions options;
        options.timeout = std::chrono::milliseconds(0);
        options.stallLimit = updateDownloader::stallLimit;
        options.maxBytes = updateDownloader::maxArchiveBytes;
        options.caFile = updateServerCAFile();
        // Points at the downloader's own abort_, so stop() reaches a transfer that is already
        // running; the flag must outlive the call.
        options.abort = &abort;
        return httpsGetToFile(url, file, options);
    };
    env.checker = std::make_shared<updateCheck>();
    return env;
}

// The folder comes first: when it cannot be made, no refresh thread starts. A "version" file that
// parseVersion rejects also ends in the catch, but by then the refresh thread runs and is left for
// stop() to join.
updateDownloader::updateDownloader(EventManager& eventManager, UpdateDownloaderEnv env)
    : eventManager_(eventManager), env_(std::move(env)) {
    try {
        // A folder that cannot be made (a full or read-only disk) leaves the
        // gateway running; downloads then fail.
        makePrivateFolder(env_.update_path);
        refreshThread_ = std::jthread([this] {
            nameThisThread("update-link");
            _updateDownloadLink();
        });
        const fs::path versionFile = env_.update_path / "version";
        if (fs::exists(versionFile)) {
            std::ifstream in(versionFile, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            {
                std::lock_guard lock(mutex_);
                downloadedVersion_ = trimmed(text.str());
            }
            if (_isNewestDownloaded()) setState(DownloadState::downloaded);
            // Tested second so that it overrides "downloaded": with 2.1.0 offered, installed and
            // recorded alike, the test above succeeds, yet there is nothing left to install.
            if (_isDownloadedOld()) {
                clearDownloadFolder();
                setState(DownloadState::unknown);
            }
        }
    } catch (const std::exception& e) {
        logger().error(std::string("Error initializing updateDownloader: ") + e.what());
        std::lock_guard lock(mutex_);
        state_ = DownloadState::failed;
        downloadedVersion_.clear();
    }
}

updateDownloader::~updateDownloader() { stop(); }

// abort_ is set before threadMutex_ is taken, because download() may hold that mutex while it
// joins an earlier thread. A download() that got the mutex first has its thread joined by
// waitIdle(); a later one sees stopped_. The inner scope releases the mutex, which waitIdle()
// locks again.
void updateDownloader::stop() {
    abort_ = true;
    {
        std::lock_guard threads(threadMutex_);
        stopped_ = true;
    }
    waitIdle();
}

void updateDownloader::waitIdle() {
    std::lock_guard threads(threadMutex_);
    if (refreshThread_.joinable()) refreshThread_.join();
    if (downloadThread_.joinable()) downloadThread_.join();
}

DownloadState updateDownloader::dwnlStatus() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string updateDownloader::downloadedVersion() const {
    std::lock_guard lock(mutex_);
    return downloadedVersion_;
}

std::string updateDownloader::updateZipLink() const {
    std::lock_guard lock(mutex_);
    return updateZipLink_;
}

void updateDownloader::setState(DownloadState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

// Runs on the refresh thread and in the thread that calls download(), with no lock held during the
// request. It fetches the manifest itself, past the checker's cache. A failure is only logged, so
// an earlier link and its version stay in use.
void updateDownloader::_updateDownloadLink() {
    if (env_.baseUrl.empty()) return;  // no update server configured
    try {
        const Json manifest = readRequestJson(env_.fetch(env_.baseUrl + "/update.json", linkTimeout));
        const Json entry = platformEntry(manifest, env_.gx580Serial, env_.system, env_.architecture);
        if (entry.contains("url")) {
            const std::string link = entry["url"].get<std::string>();
            // Both fields change under one lock, so that _download() cannot pair one manifest's
            // link with another's version.
            std::lock_guard lock(mutex_);
            updateZipLink_ = link;
            // The version that this archive holds: that of the same manifest.
            linkVersion_ = manifest.value("version", Json("0.0.0"));
        }
    } catch (const std::exception& e) {
        logger().error("updating download link", e.what());
    }
}

// The checker may have to ask the server, so mutex_ is taken only afterwards and dwnlStatus() need
// not wait for the network. The compare is textual: "2.1" and "2.1.0" differ here.
bool updateDownloader::_isNewestDownloaded() const {
    const Json offered = env_.checker->getVersion();
    std::lock_guard lock(mutex_);
    return offered.is_string() && offered.get<std::string>() == downloadedVersion_;
}

// An equal version counts as old: installed 2.1 is padded to match downloaded 2.1.0, which gives
// 0. Text that is not a version throws to the caller.
bool updateDownloader::_isDownloadedOld() const {
    const auto installed = updateCheck::parseVersion(env_.installedVersion);
    const auto downloaded = updateCheck::parseVersion(downloadedVersion());
    return updateCheck::compare_versions(installed, downloaded) != -1;
}

DownloadState updateDownloader::download(bool force) {
    _updateDownloadLink();
    if (!fs::is_directory(env_.update_path)) throw std::runtime_error("download path does not exist");
    // Worked out before the lock below, since _isNewestDownloaded() locks mutex_ itself.
    const bool newest = !force && _isNewestDownloaded();
    bool start = false;
    {
        // Test and change share one lock, so of two callers at once only one starts a transfer.
        // With force, "downloaded" starts again but "downloading" does not; without it, "failed"
        // starts again unless the offered version is the recorded one.
        std::lock_guard lock(mutex_);
        if (state_ != DownloadState::downloading &&
            (force || (!newest && state_ != DownloadState::downloaded))) {
            state_ = DownloadState::downloading;
            start = true;
        } else {
            return state_;
        }
    }
    if (start) {
        std::lock_guard threads(threadMutex_);
        // The state was set to "downloading" above and must be put back, or it would stay so with
        // no thread behind it.
        if (stopped_) {
            // The program ends: no download starts any more.
            setState(DownloadState::unknown);
            return DownloadState::unknown;
        }
        // The thread of an earlier download has ended or is raising its
        // end event.
        if (downloadThread_.joinable()) downloadThread_.join();
        downloadThread_ = std::jthread([this] {
            nameThisThread("update-dl");
            _download();
        });
    }
    return DownloadState::downloading;
}

void updateDownloader::_download() {
    try {
        setState(DownloadState::downloading);
        eventManager_.trigger(EventName::DOWNLOAD_START, updateDownloadStatus(DownloadState::downloading));
        std::string link;
        Json linkVersion;
        {
            std::lock_guard lock(mutex_);
            link = updateZipLink_;
            linkVersion = linkVersion_;
        }
        if (link.empty()) throw std::runtime_error("No update archive is known for this platform");
        const fs::path archive = env_.update_path / "update.zip";
        const std::uint64_t length = env_.fetchFile(link, archive, abort_);
        logger().info("downloaded update from " + link + " -> " + std::to_string(length) + " bytes");
        logger().info("extracting zip");
        extractZip(archive, env_.update_path);
        // Reached only when unpacking succeeded, so a failed archive is not recorded. A version
        // that is not text throws here and fails the download.
        const std::string version = versionTextOf(linkVersion);
        {
            std::lock_guard lock(mutex_);
            downloadedVersion_ = version;
        }
        replaceFileAtomically(env_.update_path / "version", version);
        // extractZip creates files with mode 0644 at most, so the updater gets its execute bits
        // here. A failure is logged and the download still counts.
        if (env_.system == "linux") {
            const fs::path updater = env_.update_path / "updater";
            try {
                fs::permissions(updater, fs::perms(0755), fs::perm_options::replace);
            } catch (const std::exception& e) {
                logger().error("Warning: Could not make " + updater.string() + " executable: " + e.what());
            }
        }
        setState(DownloadState::downloaded);
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(mutex_);
            state_ = DownloadState::failed;
            downloadedVersion_.clear();
        }
        logger().error(e.what());
    }
    eventManager_.trigger(EventName::DOWNLOAD_FINISH, updateDownloadStatus(dwnlStatus()));
}

void updateDownloader::clearDownloadFolder() {
    // symlink_status does not follow links, so a link is removed and its target kept. An entry
    // that cannot be removed is reported and the loop goes on.
    for (const auto& entry : fs::directory_iterator(env_.update_path)) {
        try {
            const auto status = entry.symlink_status();
            if (fs::is_directory(status)) {
                fs::remove_all(entry.path());
            } else if (fs::is_regular_file(status) || fs::is_symlink(status)) {
                fs::remove(entry.path());
            }
        } catch (const std::exception& e) {
            std::printf("Failed to delete %s. Reason: %s\n", entry.path().c_str(), e.what());
        }
    }
}

}  // namespace quorral
