#pragma once
// What the file actions share: the devices manager's download engine and
// local store, the text of the serial a client names, the fresh reading of
// an instrument's folder tree, the text of a transfer's failure, and a file
// reply fed block by block.
#include "Device/EndPoint.h"
#include "fileDownloader.h"
#include "common/json.h"

#include <exception>
#include <memory>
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
// always empty: the reply's sender lets go of a chunk once it is out.
class ReplyBlocks : public DownloadContainer {
public:
    explicit ReplyBlocks(std::shared_ptr<Request> reply);
    void append(Bytes block) override;
    Bytes joined() const override;

private:
    std::shared_ptr<Request> reply_;
};

}  // namespace quorral
