#pragma once
// The download engine: fetches one file of a connected instrument block by
// block over its command set, in the turns that the instrument's priority
// controller gives, and hands every block to the caller. It also follows
// the file an instrument is still recording (downloadCurrent).
//
// Every download of the program goes through one engine, so all downloads
// of one instrument meet in one PriorityController. A download ends when its
// file is complete, on an error or at its stop token; the downloads started
// by path run on the engine's own threads ("download <serial>"), which its
// end (stopDownloads, the destructor) stops and joins.
#include "Device/EndPoint.h"
#include "Device/connectionHelper.h"
#include "Device/pause.h"
#include "autoFileDownload/DownloadStepCalculator.h"
#include "autoFileDownload/PriorityController.h"
#include "deviceFile.h"
#include "common/workerThreads.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorral {

using BlockCallback = std::function<void(const Bytes&)>;

// Where a download collects its blocks, in file order. One thread appends
// while another may read.
class DownloadContainer {
public:
    virtual ~DownloadContainer() = default;
    virtual void append(Bytes block) = 0;
    // The same for a download that `stop` ends: a container that may wait
    // (a file reply whose client is behind) gives up its wait when it fires.
    virtual void append(Bytes block, const std::stop_token& stop) {
        (void)stop;
        append(std::move(block));
    }
    // Every block so far, joined in order.
    virtual Bytes joined() const = 0;
};

// The container a download uses when the caller gives none.
class ChunkList : public DownloadContainer {
public:
    void append(Bytes block) override;
    Bytes joined() const override;
    std::size_t count() const;
    Bytes chunk(std::size_t index) const;

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> chunks_;
};

using DownloadContainerPtr = std::shared_ptr<DownloadContainer>;

// A step callback that writes each block to `out`; a failed write throws,
// which ends the download.
BlockCallback streamSink(std::ostream& out);

// The local file for an instrument file at `instrumentPath` ("/DATA/L1.KVL")
// below `folder`: folder/DATA/L1.KVL. Throws std::invalid_argument when the
// path has no file name, or a step that is ".", "..", or holds a character
// no instrument file name may hold (NUL and other control characters, "\",
// ":"), so that the result never leaves `folder`.
std::filesystem::path localFilePath(const std::filesystem::path& folder, std::string_view instrumentPath);

// What holds LOW downloads back: the automatic-download settings. Returns
// once automatic download is on and `serial` is not excluded from it.
class AutoDownloadGate {
public:
    virtual ~AutoDownloadGate() = default;
    virtual void wait_if_disabled(const std::string& serial) = 0;
    // The same, given up when `stop` fires: false then.
    virtual bool waitUntilEnabled(const std::string& serial, std::stop_token stop) {
        if (stop.stop_requested()) return false;
        wait_if_disabled(serial);
        return !stop.stop_requested();
    }
};

// "File <path> not found on device <serial>".
class FileNotFoundOnDevice : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A download whose stop token fired: its client has gone or its owner stops.
class DownloadStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A download that cannot go on: a read the command set could not make,
// replies that stay empty, a recorded file that stops growing.
class DownloadFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Downloader {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    // Pause after every block read.
    static constexpr std::chrono::milliseconds blockPause{100};
    // Pause between the passes over a file being recorded.
    static constexpr std::chrono::milliseconds currentFilePause{1000};
    // A file being recorded that shows no new bytes for this long ends its
    // download with DownloadFailed.
    static constexpr std::chrono::minutes currentFileStall{10};
    // An empty reply is asked again this often before the download fails.
    static constexpr int emptyReplyRepeats = 3;

    // A download by path; the members keep the names callers know.
    struct Request {
        std::string path;
        std::string deviceSerial;
        long long offset = 0;
        // Called once after the last block with the container joined.
        BlockCallback finishedCallback;
        // Null: a new ChunkList of the download's own.
        DownloadContainerPtr container;
        // Called with every block, in file order, before it is appended.
        BlockCallback stepCallback;
        Priority prio = Priority::HIGH;
        // startDownloadByPath only: called on the download's thread with the
        // error that ended it (no finished callback comes then).
        std::function<void(std::exception_ptr)> failedCallback;
        // Ends the download with DownloadStopped at its next block or wait.
        std::stop_token stop;
    };

    // `dsc`: the block-size source (one shared DownloadStep of 32768 bytes
    // when none is given). `afdController`: what holds LOW downloads back
    // (nothing when none is given). `pause` and `clock` serve tests.
    explicit Downloader(std::shared_ptr<DownloadStep> dsc = nullptr,
                        std::shared_ptr<AutoDownloadGate> afdController = nullptr, Pause pause = {},
                        SteadyClock clock = {});
    virtual ~Downloader() = default;
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Finds the file in the cached folder tree and starts its download on a
    // thread of its own; false when the file is not in the tree or the
    // engine has stopped. Search errors (no tree, a folder missing) are
    // thrown here, before any thread.
    bool startDownloadByPath(Request request, std::shared_ptr<connectionHelper> deviceConnection);
    // Stops every download started by path and joins its thread; later
    // starts are refused.
    void stopDownloads();
    // The same on the caller's thread; returns when the download has ended.
    // Throws FileNotFoundOnDevice when the file is not in the tree.
    void downloadByPath(const Request& request, connectionHelper& deviceConnection);

    // (found, file) for `path` in the cached tree of `deviceSerial`. Throws
    // FolderLookupError when there is no tree or a folder on the way is
    // missing.
    std::pair<bool, DeviceFilePtr> _downloadPrepare(std::string_view path, const std::string& deviceSerial) const;

    // The block loop: takes a turn, reads blocks until the file is complete
    // and gives the turn back however it ends. `stop` ends it with
    // DownloadStopped before its next block or out of a wait.
    void _download(const DeviceFile& file, connectionHelper& deviceConnection, long long offset = 0,
                   const BlockCallback& finishedCallback = {}, DownloadContainerPtr container = nullptr,
                   const BlockCallback& stepCallback = {}, Priority priority = Priority::LOW,
                   std::stop_token stop = {});

    // Follows the file the instrument is recording (its WAV file when `wav`)
    // until the measurement has stopped and the file's directory entry shows
    // the length fetched. Takes no turn. Returns all bytes fetched. `stop`
    // ends it with DownloadStopped before its next read or out of its pause.
    Bytes downloadCurrent(connectionHelper& deviceConnection, DownloadContainerPtr container = nullptr,
                          const BlockCallback& finishedCallback = {}, bool wav = false, std::stop_token stop = {});
    // The same for a caller that only streams the blocks on: each goes to
    // `container` and nothing of the file is kept here, however long the
    // recording. Returns the number of bytes fetched.
    long long streamCurrent(connectionHelper& deviceConnection, DownloadContainerPtr container, bool wav = false,
                            std::stop_token stop = {});

    // The instrument's controller, made on first use.
    std::shared_ptr<PriorityController> controllerFor(const std::string& serial);
    const std::shared_ptr<DownloadStep>& dsc() const;

private:
    struct Engine;
    std::shared_ptr<Engine> engine_;
    WorkerThreads downloads_;
};

}  // namespace quorral
