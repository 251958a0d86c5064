#pragma once
// "getFileListFromServer": what the local store holds, per instrument: its
// stored and deleted copies, its failed transfers and its files in
// transfer, with the time of its last completed pass. Reads the catalogue
// only; instruments need not be connected.
#include "dispatch/Action.h"

#include <filesystem>
#include <memory>
#include <semaphore>

namespace quorral {

class autoDownloader;

class GetDbFiles : public Action {
public:
    // `store`: the automatic downloader whose pause (a catalogue that
    // cannot be opened) the listing answers with its cause.
    explicit GetDbFiles(std::filesystem::path db_path, std::shared_ptr<const autoDownloader> store = nullptr);

    // "Params"."types": suffixes that narrow the stored run (a list of
    // texts; anything else narrows nothing).
    void execute(Request& request, const ActionArgs& args) override;

    const std::filesystem::path db_path;

private:
    std::shared_ptr<const autoDownloader> store_;
    // Listings written at once: the reply over a large catalogue takes
    // tens of megabytes while it is written; further requests wait.
    std::counting_semaphore<> listings_{2};
};

}  // namespace quorral
