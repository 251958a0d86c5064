#pragma once
// What the file actions share: the devices manager's download engine and
// local store, the text of the serial a client names, the fresh reading of
// an instrument's folder tree, the text of a transfer's failure, and a file
// reply fed block by block.
#include "Device/EndPoint.h"
#include "fileDownloader.h"
#include "common/json.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace quorral {

class Device;
class Request;
class StoredFiles;

// The serial a client's "device" names, as text: a text as it is, a whole
// number in decimal.
std::string deviceText(const Json& device);

// The text of a transfer's failure for its log line: the error's text
// (failureText), "unknown failure" for anything else.
std::string failureText(const std::exception_ptr& error);

// The last "/"-separated part of an instrument path: its file name.
std::string fileNameOf(std::string_view path);

// The process's download engine (FileTransfers).
Downloader& fileEngine();
// Whether the local store holds a complete copy of the instrument file;
// false while the service has no store.
bool storeHolds(const std::string& serial, const std::string& path);
// The local store; throws std::logic_error while the service has none.
StoredFiles& fileStore();

// Reads the instrument's folder tree anew, which the download engine then
// finds its files in.
void readFolderTree(const Device& device);

// The container of a download whose blocks go straight into a file reply,
// each as the reply's next chunk. It keeps none of them, so joined() is
// always empty: the reply's sender lets go of a chunk once it is out. An
// append waits while the reply holds its window ahead of its client, so
// the download reads no further ahead.
class ReplyBlocks : public DownloadContainer {
public:
    explicit ReplyBlocks(std::shared_ptr<Request> reply);
    void append(Bytes block) override;
    void append(Bytes block, const std::stop_token& stop) override;
    Bytes joined() const override;

private:
    std::shared_ptr<Request> reply_;
};

// The container of a download whose blocks all went to its step callback:
// it keeps nothing.
class NoBlocks : public DownloadContainer {
public:
    void append(Bytes) override {}
    Bytes joined() const override { return {}; }
};

// A copy of the local store read in pieces of this size for a reply.
constexpr std::size_t storedPieceBytes = 256 * 1024;

// The size of an open copy of the local store; it is left at its start.
std::uint64_t storedSize(std::istream& in);

// Reads `in` to its end in pieces of storedPieceBytes, handing each to
// `piece`; returns early once `stop` fires. Throws when the copy cannot be
// read.
void readStored(std::istream& in, const std::function<void(std::string)>& piece, const std::stop_token& stop);

}  // namespace quorral
