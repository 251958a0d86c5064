/*
 * Reads instrument files block by block and passes each block to a callback and a container. A
 * path is first looked up in the cached folder tree, and the file found goes to the engine's block
 * loop, which waits for its turn, reads, corrects odd offsets and appends until the size is
 * reached. A file still being recorded takes a second loop, which asks for the size again on every
 * pass and waits for no turn. Both loops report trouble by throwing. The engine state is shared
 * with the threads of downloads started by path, and these turn exceptions into log lines and a
 * failure callback.
 */
#include "fileDownloader.h"

#include "FolderParser.h"
#include "Device/Disconnected.h"
#include "logger.h"
#include "common/stoppableSleep.h"
#include "common/threadName.h"
#include "common/wholeNumber.h"

#include <algorithm>
#include <iostream>
#include <thread>

namespace quorral {

namespace {

// The function-local static is built once, on first use, so engines constructed without a step
// source share one object and whatever state it holds.
std::shared_ptr<DownloadStep> sharedDefaultStep() {
    static const auto step = std::make_shared<DownloadStep>();
    return step;
}

// The cast to unsigned char matters where char is signed: a byte of 0x80 or more would otherwise
// be negative, pass for a control character and be refused.
bool isUnsafeStep(std::string_view step) {
    if (step == "." || step == "..") return true;
    return std::any_of(step.begin(), step.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '\\' || c == ':';
    });
}

// At an odd offset the instrument starts its reply one byte early: that
// byte is dropped, so that the block begins at the offset asked for.
void alignToOffset(Bytes& block, long long offset) {
    // With offset 32769 a reply of 5 bytes keeps its last 4. A reply of one byte becomes empty
    // here, and the callers then count it as an empty reply.
    if (offset % 2 != 0 && !block.empty()) block.erase(0, 1);
}

// Rethrows the stored error to learn its type. The Disconnected handler stands first so that its
// fixed word is used even if a std::exception handler would match as well.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Disconnected&) {
        return "Disconnected";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// ---- Containers and sinks -------------------------------------------------

void ChunkList::append(Bytes block) {
    // The engine calls append with a stop token; the base class drops the token and forwards to
    // this one, since adding to a list has nothing to wait for.
    std::lock_guard guard(mutex_);
    chunks_.push_back(std::move(block));
}

// Adds up the sizes first so that the text is allocated once. The lock covers both passes, so no
// block can arrive between the sum and the copy. The blocks stay in the list.
Bytes ChunkList::joined() const {
    std::lock_guard guard(mutex_);
    std::size_t total = 0;
    for (const auto& chunk : chunks_) total += chunk.size();
    Bytes out;
    out.reserve(total);
    for (const auto& chunk : chunks_) out += chunk;
    return out;
}

std::size_t ChunkList::count() const {
    std::lock_guard guard(mutex_);
    return chunks_.size();
}

// Returns a copy, because a reference into the vector could dangle once another thread appends. An
// index past the end throws std::out_of_range.
Bytes ChunkList::chunk(std::size_t index) const {
    std::lock_guard guard(mutex_);
    return chunks_.at(index);
}

// The callback holds a reference to the stream, so the stream must outlive every download that
// uses it.
BlockCallback streamSink(std::ostream& out) {
    return [&out](const Bytes& block) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        if (!out) throw std::runtime_error("writing a downloaded block failed");
    };
}

// Walks the path step by step. For "/DATA/L1.KVL" the steps are "", "DATA" and "L1.KVL"; the empty
// one is skipped, so leading or doubled slashes change nothing and no absolute step can replace
// the folder.
std::filesystem::path localFilePath(const std::filesystem::path& folder, std::string_view instrumentPath) {
    std::filesystem::path out = folder;
    bool any = false;
    std::size_t start = 0;
    while (start <= instrumentPath.size()) {
        const auto end = std::min(instrumentPath.find('/', start), instrumentPath.size());
        const auto step = instrumentPath.substr(start, end - start);
        // Must move on before the skip below, or an empty step would be read again without end.
        start = end + 1;
        if (step.empty()) continue;
        if (isUnsafeStep(step)) {
            throw std::invalid_argument("instrument path '" + std::string(instrumentPath) +
                                        "' cannot name a local file");
        }
        out /= std::string(step);
        any = true;
    }
    // Reached with nothing added for "" or "/", where the result would be the folder itself.
    if (!any) throw std::invalid_argument("instrument path '" + std::string(instrumentPath) + "' names no file");
    return out;
}

// ---- Engine ---------------------------------------------------------------

struct Downloader::Engine {
    // Not null once the constructor has run, so the loops use it unchecked.
    std::shared_ptr<DownloadStep> dsc;
    // May be null; LOW downloads are then not held back.
    std::shared_ptr<AutoDownloadGate> afdController;
    Pause pause;
    SteadyClock clock;
    // Guards the map alone; the controllers are used outside this lock.
    std::mutex controllersMutex;
    std::map<std::string, std::shared_ptr<PriorityController>, std::less<>> prioControllers;

    // Looking up and creating under one lock gives two threads that ask for the same serial the
    // same controller. Entries are not removed, so a controller lasts at least as long as the
    // engine.
    std::shared_ptr<PriorityController> controllerFor(const std::string& serial) {
        std::lock_guard guard(controllersMutex);
        auto& slot = prioControllers[serial];
        if (!slot) slot = std::make_shared<PriorityController>();
        return slot;
    }

    void download(const DeviceFile& file, connectionHelper& connection, long long offset,
                  const BlockCallback& finishedCallback, DownloadContainerPtr container,
                  const BlockCallback& stepCallback, Priority priority, const std::stop_token& stop);

    // Follows the file being recorded; the bytes fetched are added to
    // `kept` unless it is null. Returns their number.
    long long current(connectionHelper& connection, DownloadContainerPtr container,
                      const BlockCallback& finishedCallback, bool wav, const std::stop_token& stop, Bytes* kept);

    // The pause between passes over a file being recorded, cut short by
    // `stop`; a pause given for tests is waited in full.
    void pauseUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop) {
        if (pause) return pause(duration);
        sleepUnlessStopped(stop, duration);
    }
};

void Downloader::Engine::download(const DeviceFile& file, connectionHelper& connection, long long offset,
                                  const BlockCallback& finishedCallback, DownloadContainerPtr container,
                                  const BlockCallback& stepCallback, Priority priority,
                                  const std::stop_token& stop) {
    const std::string serial = connection.serial.value_or("");
    const auto controller = controllerFor(serial);
    const TaskHandlePtr handle = controller->add_task(priority);
    // Gives the turn back however the download ends.
    struct Turn {
        // These are references to locals declared before the guard. Locals are destroyed in
        // reverse order, so controller and handle are still alive when the destructor gives the
        // turn back.
        PriorityController& controller;
        Priority priority;
        const TaskHandlePtr& handle;
        ~Turn() { controller.finish_task(priority, handle); }
    } turn{*controller, priority, handle};

    if (!container) container = std::make_shared<ChunkList>();
    // Counts from the start of the file, not from the start of the download: with an offset, the
    // container receives just the part after it. An offset at or past the size skips the loop and
    // goes straight to the finished callback.
    long long downloaded = offset;
    int emptyReplies = 0;
    while (downloaded < file.size) {
        // Both waits are repeated before each block, so a LOW download can be held back halfway
        // through a file. The gate comes first, and a refusal there skips the wait for the turn.
        const bool enabled =
            priority != Priority::LOW || !afdController || afdController->waitUntilEnabled(serial, stop);
        const bool may = enabled && (!handle || handle->wait(stop));
        // The token is tested once more because a download without a gate or handle has waited on
        // nothing that could notice it.
        if (!may || stop.stop_requested()) throw DownloadStopped("the download of " + file.name + " was stopped");
        logger().info("Downloading file part: " + file.name + " " + std::to_string(downloaded) + "/" +
                      std::to_string(file.size));
        // The step size is asked for each block, so a change applies from the next one. A file of
        // 70000 bytes at a step of 32768 is asked for as 32768, 32768 and 4464 bytes when the
        // replies come in full.
        const long long count = std::min(file.size - downloaded, dsc->getStepSize(serial));
        const auto command = connection.construct_load_file_command(file._address, count, downloaded);
        if (!command) throw DownloadFailed("no read command for " + file.name);
        auto reply = connection._download_part(*command);
        // A missing reply fails at once, while a reply without bytes is repeated below.
        if (!reply) {
            throw DownloadFailed("reading " + file.name + " at offset " + std::to_string(downloaded) + " failed");
        }
        pauseFor(pause, blockPause);
        Bytes block = std::move(*reply);
        alignToOffset(block, downloaded);
        if (block.empty()) {
            // An empty block leaves the offset where it was, so the next pass asks for the same
            // bytes. With three repeats allowed, the fourth empty reply in a row throws.
            if (++emptyReplies > emptyReplyRepeats) {
                throw DownloadFailed("no data for " + file.name + " at offset " + std::to_string(downloaded));
            }
        } else {
            emptyReplies = 0;
        }
        // The callback has to run before the append, which moves the block away. It also sees the
        // empty blocks.
        if (stepCallback) stepCallback(block);
        // Advances by the bytes received rather than those asked for, so a short reply is
        // continued where it ended. The size must be read before the move below.
        downloaded += static_cast<long long>(block.size());
        container->append(std::move(block), stop);
    }
    // An exception skips this, so the callback means a complete file. It runs while the turn is
    // still held, and the blocks are joined only when somebody wants them.
    if (finishedCallback) finishedCallback(container->joined());
}

// Each pass reads at most one block, asks the instrument for the new size and then checks whether
// the recording is complete. Address and directory offset come from the first record; later
// records supply just the size.
long long Downloader::Engine::current(connectionHelper& connection, DownloadContainerPtr container,
                                      const BlockCallback& finishedCallback, bool wav, const std::stop_token& stop,
                                      Bytes* kept) {
    const auto stopped = [] { return DownloadStopped("the download of the file being recorded was stopped"); };
    const std::string serial = connection.serial.value_or("");
    const auto record = connection.read_current_file_data(wav);
    if (!record) throw DownloadFailed("the device names no file being recorded");
    const std::string& address = record->address;
    const long long entryOffset = parseInteger(record->folderOffset);
    if (!container) container = std::make_shared<ChunkList>();

    long long fetched = 0;
    long long count = std::min(parseInteger(record->size), dsc->getStepSize(serial));
    // The stall time starts here, so a file that is still empty gets the full limit to show its
    // first bytes.
    auto lastGrowth = clock();
    int emptyReplies = 0;
    for (;;) {
        if (stop.stop_requested()) throw stopped();
        // A file that has not grown since the last pass is only asked again.
        if (count > 0) {
            // A reported size below what was fetched gives a negative count, which also skips the
            // read.
            const auto command =
                connection.construct_load_file_command(address, std::to_string(count), std::to_string(fetched));
            if (!command) throw DownloadFailed("no read command for the file being recorded");
            auto block = connection._download_part(*command);
            if (!block) throw DownloadFailed("reading the file being recorded failed");
            // The recording can stand at an odd length between passes: after 1001 bytes the next
            // read starts at 1001 and its extra first byte is dropped.
            alignToOffset(*block, fetched);
            if (block->empty()) {
                if (++emptyReplies > emptyReplyRepeats) throw DownloadFailed("the file being recorded gives no data");
            } else {
                emptyReplies = 0;
                // Only received bytes restart the stall time; a larger reported size alone does
                // not.
                lastGrowth = clock();
            }
            fetched += static_cast<long long>(block->size());
            // Copied before the append below moves the block away.
            if (kept) *kept += *block;
            container->append(std::move(*block), stop);
        }
        const auto again = connection.read_current_file_data(wav);
        if (!again) throw DownloadFailed("the device names no file being recorded");
        // With 100000 bytes reported, 32768 fetched and a step of 32768, the next read is again
        // 32768; near the end it shrinks to what is left, and to zero when all is fetched.
        count = std::min(parseInteger(again->size) - fetched, dsc->getStepSize(serial));

        const auto entrySize = connection.read_fat_size(entryOffset);
        if (!entrySize) throw DownloadFailed("the directory entry of the file being recorded could not be read");
        // Both conditions are needed: the lengths can agree for a moment during a recording, and a
        // stopped measurement can still have bytes left to fetch. The status is asked only when
        // the lengths agree.
        if (*entrySize == fetched && connection.get_status() == "0") break;
        // Tested after the end condition, so a file that completes just at the limit still ends
        // normally.
        if (clock() - lastGrowth >= currentFileStall) {
            throw DownloadFailed("the file being recorded has not grown for " +
                                 std::to_string(currentFileStall.count()) + " minutes");
        }
        // A stop merely cuts this pause short; the test at the top of the loop then throws.
        pauseUnlessStopped(currentFilePause, stop);
    }
    if (finishedCallback) finishedCallback(container->joined());
    return fetched;
}

// ---- Downloader -----------------------------------------------------------

Downloader::Downloader(std::shared_ptr<DownloadStep> dsc, std::shared_ptr<AutoDownloadGate> afdController,
                       Pause pause, SteadyClock clock)
    : engine_(std::make_shared<Engine>()) {
    // Fills in the defaults once, so that the loops need no check for a missing step source or
    // clock.
    engine_->dsc = dsc ? std::move(dsc) : sharedDefaultStep();
    engine_->afdController = std::move(afdController);
    engine_->pause = std::move(pause);
    engine_->clock = clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); });
}

const std::shared_ptr<DownloadStep>& Downloader::dsc() const { return engine_->dsc; }

std::shared_ptr<PriorityController> Downloader::controllerFor(const std::string& serial) {
    return engine_->controllerFor(serial);
}

// Splits the path at its slashes, follows all steps but the last as folders and looks for the last
// among that folder's files. "/DATA/L1.KVL" gives "DATA" and "L1.KVL". Text before the first slash
// is not searched, and a path without a slash finds nothing.
std::pair<bool, DeviceFilePtr> Downloader::_downloadPrepare(std::string_view path,
                                                            const std::string& deviceSerial) const {
    std::vector<std::string> steps;
    for (auto start = path.find('/'); start != std::string_view::npos;) {
        const auto end = path.find('/', start + 1);
        steps.emplace_back(path.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
        start = end;
    }
    // Held for the whole search, because the level pointer below points into this tree.
    const auto tree = FolderParser::lastParseResult(deviceSerial);
    if (!tree) throw FolderLookupError("No folder tree of device " + deviceSerial + "; parse its folders first");
    if (steps.empty()) return {false, nullptr};
    const FolderTree* level = tree.get();
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        level = level->folder(steps[i]);
        if (level == nullptr) {
            throw FolderLookupError("Folder '" + steps[i] + "' of path '" + std::string(path) +
                                    "' not found on device " + deviceSerial);
        }
    }
    for (const auto& file : level->files) {
        if (file->name == steps.back()) return {true, file};
    }
    return {false, nullptr};
}

void Downloader::_download(const DeviceFile& file, connectionHelper& deviceConnection, long long offset,
                           const BlockCallback& finishedCallback, DownloadContainerPtr container,
                           const BlockCallback& stepCallback, Priority priority, std::stop_token stop) {
    engine_->download(file, deviceConnection, offset, finishedCallback, std::move(container), stepCallback, priority,
                      stop);
}

// The lookup runs on the caller's thread and may throw there; the thread gets a file already
// found. It owns the request and its share of the connection and engine, so these stay alive until
// the transfer ends.
bool Downloader::startDownloadByPath(Request request, std::shared_ptr<connectionHelper> deviceConnection) {
    auto [found, file] = _downloadPrepare(request.path, request.deviceSerial);
    if (!found || !file) return false;
    // Built before the request is moved into the thread's function.
    const std::string name = "download " + request.deviceSerial;
    return downloads_.start(name, [engine = engine_, request = std::move(request),
                                   connection = std::move(deviceConnection),
                                   file = std::move(file)](std::stop_token ownerStop) {
        // Either the client's going or the engine's stop ends the transfer.
        std::stop_source either;
        // A token that has already fired runs its callback right here, so no early stop is lost.
        // Both callbacks are declared after the stop source they refer to and so are destroyed
        // before it.
        const std::stop_callback byClient(request.stop, [&either] { either.request_stop(); });
        const std::stop_callback byOwner(ownerStop, [&either] { either.request_stop(); });
        try {
            engine->download(*file, *connection, request.offset, request.finishedCallback, request.container,
                             request.stepCallback, request.prio, either.get_token());
        } catch (const DownloadStopped&) {
            // Caught apart from the errors below because a stop is an expected end: it goes to the
            // log instead of the error stream, yet the failure callback still learns of it.
            logger().info("Download of " + request.path + " from device " + request.deviceSerial + " stopped");
            if (request.failedCallback) {
                // What the callback throws is dropped here so that it cannot leave the thread's
                // function.
                try {
                    request.failedCallback(std::current_exception());
                } catch (...) {
                }
            }
        } catch (...) {
            const auto error = std::current_exception();
            std::cerr << "Download of " << request.path << " from device " << request.deviceSerial
                      << " ended with an error: " << errorText(error) << std::endl;
            if (request.failedCallback) {
                try {
                    request.failedCallback(error);
                } catch (...) {
                    std::cerr << "The failure callback of the download of " << request.path << " failed" << std::endl;
                }
            }
        }
    });
}

void Downloader::stopDownloads() { downloads_.stop(); }

// Errors go to the caller as exceptions, so the request's failure callback is not used here.
void Downloader::downloadByPath(const Request& request, connectionHelper& deviceConnection) {
    const auto [found, file] = _downloadPrepare(request.path, request.deviceSerial);
    if (!found || !file) {
        throw FileNotFoundOnDevice("File " + request.path + " not found on device " + request.deviceSerial);
    }
    engine_->download(*file, deviceConnection, request.offset, request.finishedCallback, request.container,
                      request.stepCallback, request.prio, request.stop);
}

// The bytes are gathered apart from the container, so the result holds just what this call fetched
// even if the container already had blocks.
Bytes Downloader::downloadCurrent(connectionHelper& deviceConnection, DownloadContainerPtr container,
                                  const BlockCallback& finishedCallback, bool wav, std::stop_token stop) {
    Bytes fetched;
    engine_->current(deviceConnection, std::move(container), finishedCallback, wav, stop, &fetched);
    return fetched;
}

// Without a finished callback the container is never asked to join its blocks. Pass a real
// container: for a null one the engine would collect the whole recording in a list of its own.
long long Downloader::streamCurrent(connectionHelper& deviceConnection, DownloadContainerPtr container, bool wav,
                                    std::stop_token stop) {
    return engine_->current(deviceConnection, std::move(container), {}, wav, stop, nullptr);
}

}  // namespace quorral
