/*
 * Gives the file actions one route to the transfer service and two ways to feed a reply. Bytes
 * from an instrument pass through ReplyBlocks, which hands each block on to its Request. A stored
 * copy is first measured by storedSize, which also rewinds it, and then handed out piece by piece
 * by readStored.
 */
#include "requestActions/fileActions.h"

#include "Device/Device.h"
#include "autoFileDownload/fileTransfers.h"
#include "Device/Disconnected.h"
#include "Device/connectionHelper.h"
#include "FolderParser.h"
#include "dispatch/Request.h"
#include "autoFileDownload/storedFiles.h"
#include "common/valueText.h"

#include <stdexcept>

namespace quorral {

std::string deviceText(const Json& device) { return valueText(device); }

std::string failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The overload for a std::exception, not a call back into this function.
        return failureText(e);
    } catch (...) {
        return "unknown failure";
    }
}

std::string fileNameOf(std::string_view path) {
    const auto slash = path.rfind('/');
    // "/A/B.KVL" gives "B.KVL"; a path ending in a slash gives an empty name.
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Downloader& fileEngine() { return fileTransfers().downloader(); }

bool storeHolds(const std::string& serial, const std::string& path) {
    StoredFiles* store = fileTransfers().storedFiles();
    return store != nullptr && store->isFileDownloaded(serial, path);
}

StoredFiles& fileStore() {
    StoredFiles* store = fileTransfers().storedFiles();
    if (store == nullptr) throw std::logic_error("the service has no local store");
    return *store;
}

void readFolderTree(const Device& device) {
    connectionHelper& connection = *device.connection();
    FolderParser(workingFolderAddress(connection), connection).parseFolder();
}

ReplyBlocks::ReplyBlocks(std::shared_ptr<Request> reply) : reply_(std::move(reply)) {}

void ReplyBlocks::append(Bytes block) { reply_->appendFileBytes(std::move(block)); }

void ReplyBlocks::append(Bytes block, const std::stop_token& stop) { reply_->appendFileBytes(std::move(block), stop); }

std::uint64_t storedSize(std::istream& in) {
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    in.seekg(0, std::ios::beg);
    // Tested before the cast, which would turn the -1 of a failed tellg into a huge size.
    if (!in || end < 0) throw std::runtime_error("the stored copy cannot be read");
    return static_cast<std::uint64_t>(end);
}

void readStored(std::istream& in, const std::function<void(std::string)>& piece, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        std::string bytes(storedPieceBytes, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // The last piece is usually short: 600 KiB comes as 256, 256 and 88.
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        // A copy of exactly 512 KiB ends with a third read of no bytes, which is not passed on.
        if (!bytes.empty()) piece(std::move(bytes));
        // Must come before the failure test: a read cut short by the end sets the fail bit too.
        if (in.eof()) return;
        if (!in) throw std::runtime_error("the stored copy cannot be read");
    }
}

Bytes ReplyBlocks::joined() const { return {}; }

}  // namespace quorral
