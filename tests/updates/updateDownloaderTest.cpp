/*
 * Runs updateDownloader end to end against a fake update server whose manifest and archive come
 * from plain fields of a Fixture. A test sets those fields, builds the downloader from env(), and
 * can change them between calls to play a new release or a broken archive. download() answers
 * while the work is still going on, so waitIdle() has to come before the state, the files or the
 * collected events are read. The results are checked in three places: the state the downloader
 * reports, the files under the update folder, and the events it sent.
 */
#include "updates/updateDownloader.h"

#include "CallbackManager.h"
#include "testSupport.h"
#include "updates/updateCheck.h"
#include "zipper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <stdexcept>
#include <vector>

using namespace quorral;
using quorral::test::CapturedLog;
using quorral::test::TempDir;
using quorral::test::readFile;

namespace {

std::string updateArchive() {
    BufferedZipper zipper;
    zipper.add_file("updater", std::string("#!/bin/sh\n"));
    return zipper.get_final_chunk_and_close();
}

// A downloader over a fake update server: the manifest offers `offered`
// for linux x64, the archive address serves `archive`.
struct Fixture {
    TempDir dir;
    EventManager events;
    // Both events land in one list, so comparing it with an expected vector also checks their
    // order and that no extra event was sent.
    std::vector<Json> seen;
    std::string offered = "2.0.0";
    std::string archive = updateArchive();
    int archiveRequests = 0;

    Fixture() {
        for (auto event : {EventName::DOWNLOAD_START, EventName::DOWNLOAD_FINISH}) {
            events.registerCallback(event, [this](const Json& args) { seen.push_back(args); });
        }
    }

    // Built anew on each fetch from the current `offered`, so a change made after env() shows in
    // the next manifest that is asked for.
    std::string manifest() const {
        // The linux entry has a level for the architecture, while the GX580 entry holds its
        // address directly.
        return Json{{"version", offered},
                    {"platforms", {{"linux", {{"x64", {{"url", "https://updates.test/u.zip"}}}}},
                                   {"GX580", {{"url", "https://updates.test/box.zip"}}}}}}
            .dump();
    }

    // The fetch functions capture `this`, so the Fixture must outlive each downloader built from
    // it and must not be copied or moved in between. The tests declare it before the downloader,
    // which then is destroyed first.
    UpdateDownloaderEnv env(const std::string& gx580 = "") {
        UpdateDownloaderEnv e;
        e.update_path = dir / "update";
        e.baseUrl = "https://updates.test";
        e.installedVersion = "1.0.0";
        e.gx580Serial = gx580;
        e.system = "linux";
        e.architecture = "x64";
        e.fetch = [this](const std::string&, std::chrono::milliseconds) { return manifest(); };
        e.fetchFile = [this](const std::string& url, const std::filesystem::path& file, const std::atomic<bool>&) {
            ++archiveRequests;
            // A plain linux downloader that picked the box package would end as failed here
            // instead of passing with the same archive bytes.
            if (url.find("box") != std::string::npos) throw std::runtime_error("wrong platform");
            quorral::test::writeFile(file, archive);
            return static_cast<std::uint64_t>(archive.size());
        };
        // The checker gets its own copies of the address and of the fetch function. A test that
        // later replaces env.fetch or env.baseUrl leaves the checker's copies as they are.
        auto source = std::make_shared<UpdateSource>();
        source->baseUrl = e.baseUrl;
        source->installedVersion = e.installedVersion;
        source->fetch = e.fetch;
        // The clock stands still, so no manifest grows old in the cache during a test.
        source->clock = [] { return 0.0; };
        e.checker = std::make_shared<updateCheck>(source, std::make_shared<ManifestCache>());
        return e;
    }
};

Json status(const char* state) { return Json{{"Request", "downloadUpdate"}, {"Response", {{"status", state}}}}; }

}  // namespace

TEST(UpdateDownloader, DownloadsUnpacksAndRecordsTheVersionOnce) {
    CapturedLog log;
    Fixture f;
    updateDownloader downloader(f.events, f.env());
    EXPECT_EQ(downloader.dwnlStatus(), DownloadState::unknown);
    EXPECT_EQ(downloader.download(), DownloadState::downloading);
    downloader.waitIdle();
    EXPECT_EQ(downloader.dwnlStatus(), DownloadState::downloaded);
    EXPECT_EQ(readFile(f.dir / "update/version"), "2.0.0");
    EXPECT_EQ(readFile(f.dir / "update/update.zip"), f.archive);
    struct stat st {};
    ASSERT_EQ(::stat((f.dir / "update/updater").c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so the check also demands that
    // these are clear.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(f.seen, (std::vector<Json>{status("downloading"), status("downloaded")}));
    EXPECT_EQ(downloader.download(), DownloadState::downloaded);
    // Still 1 after the second download() call: a version already downloaded is answered from the
    // state, without fetching the archive again.
    EXPECT_EQ(f.archiveRequests, 1);

    // At the next start the folder's version counts as downloaded.
    updateDownloader again(f.events, f.env());
    EXPECT_EQ(again.dwnlStatus(), DownloadState::downloaded);
}

TEST(UpdateDownloader, AnArchiveThatIsNoZipEndsFailedAndTheNextCallTriesAgain) {
    CapturedLog log;
    Fixture f;
    // The fetch itself succeeds and reports its size, so the failure has to come from unpacking.
    f.archive = "<html>404</html>";
    updateDownloader downloader(f.events, f.env());
    EXPECT_EQ(downloader.download(), DownloadState::downloading);
    downloader.waitIdle();
    EXPECT_EQ(downloader.dwnlStatus(), DownloadState::failed);
    EXPECT_EQ(f.seen, (std::vector<Json>{status("downloading"), status("failed")}));
    // A version file left here would make the next start count the broken folder as downloaded.
    EXPECT_FALSE(std::filesystem::exists(f.dir / "update/version"));
    f.archive = updateArchive();
    EXPECT_EQ(downloader.download(), DownloadState::downloading);
    downloader.waitIdle();
    EXPECT_EQ(downloader.dwnlStatus(), DownloadState::downloaded);
}

TEST(UpdateDownloader, TheStoredVersionDecidesTheStartingState) {
    CapturedLog log;
    struct Case {
        std::string stored;
        DownloadState expected;
        bool cleared;
    } cases[] = {
        {"2.0.0\n", DownloadState::downloaded, false},  // trimmed
        {"1.5.0", DownloadState::unknown, false},       // older than offered, newer than installed
        {"1.0.0", DownloadState::unknown, true},        // the installed version: cleared
        {"", DownloadState::failed, false},
        {"nonsense", DownloadState::failed, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.dir.write("update/version", c.stored);
        // A file unrelated to the version, which shows whether the constructor emptied the folder
        // or left it alone.
        f.dir.write("update/sub/file", "x");
        updateDownloader downloader(f.events, f.env());
        downloader.waitIdle();
        EXPECT_EQ(downloader.dwnlStatus(), c.expected) << c.stored;
        EXPECT_EQ(std::filesystem::exists(f.dir / "update/sub"), !c.cleared) << c.stored;
    }
}

TEST(UpdateDownloader, TheGatewayBoxUsesItsOwnPackageAndAMissingFolderFails) {
    CapturedLog log;
    Fixture f;
    updateDownloader downloader(f.events, f.env("GX1234"));
    downloader.waitIdle();
    EXPECT_EQ(downloader.updateZipLink(), "https://updates.test/box.zip");
    // The folder is removed after construction because the constructor makes it: the first test
    // downloads without creating one. download() does not make it again but throws.
    std::filesystem::remove_all(f.dir / "update");
    // EXPECT_THROW checks only the type, so the inner handler compares the message and throws the
    // same exception on to it.
    EXPECT_THROW(
        {
            try {
                downloader.download();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "download path does not exist");
                throw;
            }
        },
        std::runtime_error);
}

// The version file must describe the archive beside it. With 2.0.0 in the checker's cache and
// 2.1.0 on the server, recording the cached number would label the 2.1.0 files as 2.0.0.
TEST(UpdateDownloader, RecordsTheVersionOfTheManifestWhoseArchiveItFetched) {
    CapturedLog log;
    Fixture f;
    auto env = f.env();
    EXPECT_EQ(env.checker->getVersion(), "2.0.0");  // the check's cache now holds 2.0.0
    f.offered = "2.1.0";                              // a release appears meanwhile
    updateDownloader downloader(f.events, std::move(env));
    EXPECT_EQ(downloader.download(), DownloadState::downloading);
    downloader.waitIdle();
    EXPECT_EQ(readFile(f.dir / "update/version"), "2.1.0");
    EXPECT_EQ(downloader.downloadedVersion(), "2.1.0");
}

TEST(UpdateDownloader, MakesAPrivateFolderAndAsksNothingWithoutAnUpdateServer) {
    CapturedLog log;
    Fixture f;
    auto env = f.env();
    env.baseUrl.clear();
    int asked = 0;
    // Counting as well as throwing matters: a downloader that swallowed the exception would still
    // leave `asked` at 1.
    env.fetch = [&asked](const std::string&, std::chrono::milliseconds) -> std::string {
        ++asked;
        throw std::runtime_error("asked");
    };
    std::filesystem::create_directories(f.dir / "update");
    // Set explicitly, because the mode that create_directories gives depends on the umask. The
    // constructor has to tighten an existing folder from 0777 to 0755, not just create new ones
    // that way.
    std::filesystem::permissions(f.dir / "update", std::filesystem::perms(0777));
    updateDownloader downloader(f.events, std::move(env));
    downloader.waitIdle();
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(log.lines().empty());
    struct stat st {};
    ASSERT_EQ(::stat((f.dir / "update").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}
