/*
 * Runs the automatic downloader against a real SQLite catalogue in a temporary folder and, where
 * files are transferred, against a simulated instrument. Tests first put rows and copies in place,
 * then create the downloader, because its start-up pass repairs what it finds. The mirroring tests
 * then wait for results of background threads by polling the log or the catalogue. Those threads
 * go on until the instrument is unplugged or the downloader is stopped, so such tests end with one
 * or the other. Local path building and status messages are tested on their own.
 */
#include "autoFileDownload/autoDownloader.h"
#include "autoFileDownload/downloadRows.h"
#include "autoFileDownload/statusSender.h"
#include "autoFileDownload/storePath.h"

#include "Device/UsbConnection.h"
#include "Device/connectionFactory.h"
#include "SimScenario.h"
#include "fullDiskVfs.h"
#include "common/requestException.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

using namespace quorral;
using namespace std::chrono_literals;
using quorral::test::CapturedLog;
using quorral::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Polls every 10 ms, and tests the condition before the deadline, so a condition that already
// holds succeeds even with a limit of zero.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The settings block the test changes; shared with the downloader's
// threads, which may outlive the test's objects.
struct Settings {
    // Guards `block`, which the test replaces while the downloader's threads read it.
    std::mutex mutex;
    Json block = Json::object();
};

// A store with its catalogue in a folder of its own and settings the test
// changes.
struct Store {
    // Declared first and so destroyed last: the downloader's pointer is released before the folder
    // is removed.
    TempDir dir;
    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
    // Reaches the shared block without taking its mutex. set() is the locked way, used once an
    // instrument is being mirrored. It must stay below `settings`, from which it is initialised.
    Json& block = settings->block;
    std::shared_ptr<autoDownloader> afd;
    int rowsAdded = 0;
    // Used by make() alone. addRow(), rows() and statuses() open "database.db" whatever this
    // holds, so a test that changes the name cannot use them.
    std::string catalogue = "database.db";

    std::shared_ptr<autoDownloader> make() {
        autoDownloader::Options options;
        // Captures the shared pointer by value, which keeps the settings alive for as long as any
        // thread holds this function. The result is a copy made under the lock, so a caller never
        // sees a half-made change.
        options.settings = [settings = settings] {
            std::lock_guard lock(settings->mutex);
            return settings->block;
        };
        options.gate = std::make_shared<AfdConfigController>(options.settings, std::chrono::milliseconds(20));
        options.fallbackRoot = dir / "fallback";
        // Short pauses, so that several passes or several attempts to open the store fit into the
        // 200 ms that tests wait.
        options.passPause = 50ms;
        options.storeRetry = 50ms;
        afd = autoDownloader::create(Json((dir / "afd").string()), dir / catalogue,
                                     std::make_shared<DownloadStepCalculator>(), options);
        return afd;
    }

    void set(Json changed) {
        std::lock_guard lock(settings->mutex);
        settings->block = std::move(changed);
    }

    // A row with a local copy of `size` bytes of `fill` (none when `size` < 0).
    void addRow(const std::string& path, const std::string& status, long long size, const std::string& downloaded,
                const std::string& serial = "12345", const std::string& created = "2024-01-01 00:00:00",
                char fill = 'x') {
        // The leading slash has to go, because appending an absolute path would replace everything
        // before it. The counter keeps local paths distinct when one name is added twice, as the
        // catalogue refuses a repeated afdPath: "/A.KVL" as first row becomes
        // afd/12345/A.KVL.1.copy.
        const fs::path copy = dir / "afd" / serial / (path.substr(1) + "." + std::to_string(++rowsAdded) + ".copy");
        if (size >= 0) dir.write(fs::relative(copy, dir.path()), std::string(static_cast<std::size_t>(size), fill));
        // Rows are added before the downloader exists, so the tables have to be created here. The
        // call is repeated for every row and leaves earlier rows in place.
        init_database(dir / "database.db");
        Database db = openCatalogue(dir / "database.db");
        // With a negative size the row still names a local path, but no file is there and the size
        // on the instrument is recorded as 0. An empty `downloaded` is stored as NULL, not as an
        // empty text.
        run(db,
            "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, status, afdPath, "
            "dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {path, created, serial, "KV 742", size < 0 ? 0 : size, status, copy.string(),
             downloaded.empty() ? Bound(nullptr) : Bound(downloaded), 7, 0});
    }

    std::vector<File> rows() {
        Database db = openCatalogue(dir / "database.db");
        // Ordering by id gives the rows in the order in which they were inserted.
        return selectFiles(db, " FROM file ORDER BY id", {});
    }

    std::map<std::string, std::string> statuses() {
        Database db = openCatalogue(dir / "database.db");
        std::map<std::string, std::string> result;
        // Keyed by path alone, so rows that share a name collapse into one entry. Tests with
        // reused names have to look at rows() or at the contents instead.
        for (const auto& file : selectFiles(db, " FROM file", {})) result[file.onDevicePath] = file.status;
        return result;
    }
};

// A simulated instrument's command set over the real link, its files as
// the scenario lists them.
struct SimulatedInstrument {
    explicit SimulatedInstrument(const std::string& scenarioText) {
        const auto plan = sim::parseScenario(scenarioText);
        scenario = std::make_unique<sim::SimScenario>(plan, sim::SimScenario::clockFor(plan, true));
        // Only the first instrument of a scenario is connected.
        const auto& device = scenario->devices().front();
        // The function passed in ignores the duration it is given, so no real time is spent there.
        // The device's endpoint serves as both remaining arguments of the connection.
        helper = connectionFactory([](std::chrono::milliseconds) {})
                     .createConnection(device.type, std::make_shared<UsbConnection>(nullptr, device.endpoint,
                                                                                   device.endpoint));
    }
    // Unplugs the instrument and waits for the mirroring thread to end at
    // its next listing.
    void unplug(const CapturedLog& log) {
        scenario->devices().front().endpoint->unplug();
        EXPECT_TRUE(eventually([&] { return log.contains("ERROR - Device disconnected during auto download"); }));
        // The log line shows that the thread has noticed the loss, not that it has returned. The
        // extra time lets it finish before the test's objects go.
        std::this_thread::sleep_for(200ms);
    }

    // Declared before `helper`, so the connection is destroyed while the simulated device still
    // exists.
    std::unique_ptr<sim::SimScenario> scenario;
    std::shared_ptr<connectionHelper> helper;
};

}  // namespace

TEST(Catalogue, StartUpMarksInterruptedRowsAndMissingCopies) {
    Store store;
    store.addRow("/A.KVL", "downloading", 10, "");
    store.addRow("/B.KVL", "current", 10, "");
    store.addRow("/C.KVL", "downloaded", -1, "2024-01-01 00:00:00.000000");
    store.addRow("/D.KVL", "downloaded", 10, "2024-01-01 00:00:00.000000");
    store.addRow("/E.KVL", "failed", -1, "");
    store.make();
    // Rows left in "downloading" or "current" belong to a transfer that a previous run did not
    // finish, so they become "disconnected" even though a file is there. A "downloaded" row
    // without its file becomes "deleted". "failed" promises no copy and stays.
    const std::map<std::string, std::string> expected{{"/A.KVL", "disconnected"}, {"/B.KVL", "disconnected"},
                                                      {"/C.KVL", "deleted"},      {"/D.KVL", "downloaded"},
                                                      {"/E.KVL", "failed"}};
    EXPECT_EQ(store.statuses(), expected);
    // A second start changes nothing more.
    store.make();
    EXPECT_EQ(store.statuses(), expected);
    EXPECT_TRUE(store.afd->isFileDownloaded("12345", "/D.KVL"));
    EXPECT_FALSE(store.afd->isFileDownloaded("12345", "/A.KVL"));
    // The bytes are served for a "downloaded" row only. /A.KVL also has a file on disk, but its
    // status makes the request fail.
    EXPECT_EQ(store.afd->getDownloadedFile("12345", "/D.KVL"), std::string(10, 'x'));
    EXPECT_THROW(store.afd->getDownloadedFile("12345", "/A.KVL"), std::runtime_error);
}

TEST(Catalogue, DamagedFileIsMovedAsideAndMadeAgain) {
    Store store;
    // Bytes that are not a SQLite header. Start-up must neither fail nor delete them: they are
    // kept under a new name while an empty catalogue takes their place.
    store.dir.write("database.db", std::string(4096, 'z'));
    store.make();
    EXPECT_TRUE(store.statuses().empty());
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(store.dir.path())) {
        if (entry.path().filename().string().starts_with("database.db.damaged-")) ++aside;
    }
    EXPECT_EQ(aside, 1);
}

// A damaged catalogue whose journal cannot go along stays as it is, with
// the journal, and the store counts as one that cannot be opened until
// both can be moved.
TEST(Catalogue, ADamagedFileThatCannotBeMovedWithItsJournalPausesTheStore) {
    CapturedLog log;
    Store store;
    // Its moved-aside name just fits, that of its journal does not.
    store.catalogue = std::string(228, 'c');
    // Common Linux file systems allow 255 bytes in a name. The 228 here and the nine of
    // ".damaged-" make 237, so at most 18 are left for the rest of the suffix. The eight of
    // "-journal" then go over the limit.
    const fs::path file = store.dir / store.catalogue;
    const fs::path journal = file.string() + "-journal";
    store.dir.write(store.catalogue, std::string(4096, 'z'));
    store.dir.write(journal.filename(), std::string(512, '\0'));  // not hot: SQLite leaves it
    auto afd = store.make();
    // Creation succeeds even so. The failure is kept as a state of the store, and opening is tried
    // again in the background.
    EXPECT_FALSE(afd->storeOpen());
    EXPECT_TRUE(log.contains(") cannot be opened: the catalogue is damaged (file is not a database) and cannot be "
                             "moved aside: "));
    std::this_thread::sleep_for(200ms);  // tried again
    EXPECT_FALSE(afd->storeOpen());
    // Compared inside EXPECT_TRUE, which keeps 4096 characters out of the message when the check
    // fails.
    EXPECT_TRUE(quorral::test::readFile(file) == std::string(4096, 'z')) << "the damaged file stays";
    EXPECT_TRUE(fs::exists(journal));

    // With the journal gone only the catalogue has to be moved, and its new name fits, so the next
    // attempt opens the store without a call from the test.
    fs::remove(journal);
    ASSERT_TRUE(eventually([&] { return afd->storeOpen(); }));
    EXPECT_TRUE(log.contains("ERROR - The download catalogue " + file.string() + " is damaged"));
}

TEST(Catalogue, RowsKeepEveryColumnThroughTheEventRecord) {
    Store store;
    store.addRow("/A.KVL", "downloaded", 3, "2024-02-03 04:05:06.000007");
    Database db = openCatalogue(store.dir / "database.db");
    const auto row = selectFirstFile(db, " FROM file WHERE onDevicePath = ?", {"/A.KVL"});
    ASSERT_TRUE(row);
    // Progress events carry a row as JSON, so a column missing from either direction of the
    // conversion would be lost to their receivers. The date checks this down to the microsecond.
    const File back = File::fromJson(row->toJson());
    EXPECT_EQ(back.toJson(), row->toJson());
    EXPECT_EQ(formatDateTime(*back.dateDownloaded, dateDownloadedForm), "2024-02-03 04:05:06.000007");
    // A second row with the same local path is refused.
    EXPECT_THROW(run(db,
                     "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, status, "
                     "afdPath, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                     "?, ?)",
                     {"/X", "2024-01-01 00:00:00", "1", "t", 1, "failed", row->afdPath, nullptr, 1, 0}),
                 SqliteError);
}

TEST(SizeClearing, OldestCopiesGoUntilTheNextFileFitsButNeverTheOneBeingWritten) {
    Store store;
    store.addRow("/OLD.KVL", "downloaded", 400, "2024-01-01 00:00:00.000000");
    store.addRow("/MID.KVL", "downloaded", 400, "2024-01-02 00:00:00.000000");
    store.addRow("/NEW.KVL", "downloaded", 400, "2024-01-03 00:00:00.000000");
    store.block = {{"storageClearing", {{"storage", {{"enabled", true}}}}}};
    auto afd = store.make();
    EXPECT_EQ(afd->getCurrentSize(), 1200);

    // /OLD.KVL is being written again (its size changed on the instrument).
    const DeviceFile writing("OLD.KVL", 500, DateTime{2024, 1, 1, 0, 0, 0});
    // The claim is an object that marks the file as being written for as long as it lives. A
    // second claim for the same file gives nothing, which is how two downloads of one file are
    // kept apart.
    auto claim = afd->claimDownload("12345", writing);
    ASSERT_TRUE(claim);
    EXPECT_FALSE(afd->claimDownload("12345", writing));

    const DeviceFile next("NEXT.KVL", 300, DateTime{2024, 2, 1, 0, 0, 0});
    // 1200 bytes are stored and 300 are to come, against a limit of 1000. /OLD.KVL would go first
    // but is claimed, so it is passed over. Without /MID.KVL the total is still 800 + 300 = 1100,
    // so /NEW.KVL goes too, which leaves 400 + 300 = 700.
    afd->checkSizeLimit(next, "12345", 1000);
    EXPECT_EQ(store.statuses(), (std::map<std::string, std::string>{
                                    {"/OLD.KVL", "downloaded"}, {"/MID.KVL", "deleted"}, {"/NEW.KVL", "deleted"}}));

    // A file larger than the whole limit is refused; nothing is deleted for it.
    const DeviceFile huge("HUGE.KVL", 5000, DateTime{2024, 2, 1, 0, 0, 0});
    // Without the claim /OLD.KVL could be deleted again. That it survives shows that the size of
    // the new file is checked before any copy is removed.
    claim.reset();
    EXPECT_THROW(afd->checkSizeLimit(huge, "12345", 1000), std::runtime_error);
    EXPECT_EQ(store.statuses().at("/OLD.KVL"), "downloaded");

    // Limit off: nothing is deleted.
    store.block = Json::object();
    // The limit passed in is still 1000, but the setting decides whether it applies, so even a
    // file of 5000 bytes is let through.
    afd->checkSizeLimit(huge, "12345", 1000);
    EXPECT_EQ(store.statuses().at("/OLD.KVL"), "downloaded");
}

TEST(StoreDeletion, DeleteMarksRowDeletedRemovesCopyAndFiresTheEvent) {
    Store store;
    store.addRow("/A.KVL", "downloaded", 5, "2024-01-01 00:00:00.000000");
    auto afd = store.make();
    EventManager bus;
    std::vector<Json> events;
    bus.registerCallback(EventName::AFD_DOWNLOAD_PROGRESS, [&](const Json& args) { events.push_back(args); });
    afd->setEventManager(&bus);
    Database db = openCatalogue(store.dir / "database.db");
    // Copied out before the deletion, because the path is needed afterwards to check that the file
    // is gone.
    auto row = *selectFirstFile(db, " FROM file", {});
    afd->deleteFile(row, "12345");
    EXPECT_FALSE(fs::exists(row.afdPath));
    EXPECT_EQ(store.statuses().at("/A.KVL"), "deleted");
    // The callback has run by the time deleteFile() returns. The event carries the new status, so
    // listeners need not read the catalogue.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["file"]["status"], "deleted");
    // The file then goes from the instrument: the "deleted" row goes too.
    afd->fileDeletedFromDevice("12345", "/A.KVL");
    EXPECT_TRUE(store.statuses().empty());
}

TEST(StoreDeletion, AWriterWaitsForAnotherWriterInsteadOfFailingAtOnce) {
    // Two instruments' downloads write the catalogue at the same time. A
    // transaction that read first and then writes while another connection
    // holds the write lock is refused at once by SQLite, without waiting:
    // each writing step has to take the write lock when it begins.
    Store store;
    store.addRow("/A.KVL", "downloaded", 5, "2024-01-01 00:00:00.000000");
    auto afd = store.make();
    Database db = openCatalogue(store.dir / "database.db");
    const auto row = *selectFirstFile(db, " FROM file", {});
    Database other = openCatalogue(store.dir / "database.db");
    // An immediate transaction takes SQLite's write lock when it begins, before any statement
    // runs.
    auto writing = std::make_unique<Transaction>(other, TransactionKind::immediate);
    // The table differs from the one deleteFile() changes. SQLite locks the whole database for
    // writing, so that makes no difference.
    run(other, "UPDATE syncdate SET lastSyncDate = NULL", {});
    // Commits from another thread after 300 ms, while the test's own thread is inside
    // deleteFile(). The call succeeds only if it waits longer than that for the lock.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writing->commit();
    });
    // A step that read before asking for the write lock would fail here with a busy error, no
    // matter how long it was willing to wait.
    EXPECT_NO_THROW(afd->deleteFile(row, "12345"));
    release.join();
    EXPECT_EQ(store.statuses().at("/A.KVL"), "deleted");
}

TEST(StorePath, InstrumentNamesNeverLeaveTheStore) {
    // Slashes and backslashes inside a name become "_", and so does each dot of "..". The creation
    // time goes before the extension, and a name without one ends in a bare dot. An empty name
    // becomes a single "_", which with the separator of the time gives "__2024...". The folder "/"
    // adds no level.
    const struct {
        const char* folder;
        const char* name;
        const char* expected;  // below <root>/<serial>
    } cases[] = {
        {"/L001", "M001.WAV", "L001/M001_2024-05-06_07-08-09.WAV"},
        {"/", "ROOT.KVL", "ROOT_2024-05-06_07-08-09.KVL"},
        {"/", "NOEXT", "NOEXT_2024-05-06_07-08-09."},
        {"/..", "..", "__/___2024-05-06_07-08-09."},
        {"/", "a/b", "a_b_2024-05-06_07-08-09."},
        {"/", "a\\b.KVL", "a_b_2024-05-06_07-08-09.KVL"},
        {"/", "", "__2024-05-06_07-08-09."},
    };
    TempDir dir;
    for (const auto& c : cases) {
        DeviceFile file(c.name, 1, DateTime{2024, 5, 6, 7, 8, 9});
        file.setPath(c.folder);
        const auto path = localCopyPath(dir.path(), "12345", file);
        EXPECT_EQ(path, dir.path() / "12345" / c.expected) << c.name;
        // The containment check is a function of its own, tested here on paths that must pass it.
        EXPECT_TRUE(liesUnder(path, dir.path())) << c.name;
    }
    DeviceFile file("A.KVL", 1, DateTime{2024, 5, 6, 7, 8, 9});
    // The serial number also comes from the instrument and forms a folder, so it goes through the
    // same replacement as the names.
    EXPECT_EQ(localCopyPath(dir.path(), "..", file), dir.path() / "__" / "A_2024-05-06_07-08-09.KVL");
}

TEST(StatusSender, DownloadingMessagesOfOneFileAtMostEveryFourSeconds) {
    std::vector<Json> sent;
    // The sender reads this variable as its clock, so the test advances time without sleeping. It
    // starts far from the epoch.
    auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
    Sender sender([&](const Json& message) { sent.push_back(message); }, [&] { return now; });
    const auto event = [&](const char* status, const char* path = "/x/A") {
        File file;
        file.afdPath = path;
        file.status = status;
        sender.send_status(Json{{"downloadProcess", nullptr}, {"file", file.toJson()}});
    };
    event("downloading");
    now += std::chrono::seconds(1);
    // One second after the first message. The next line passes at the same moment, because the
    // interval is kept per local path and not for the sender as a whole.
    event("downloading");  // dropped
    event("downloading", "/x/B");
    // Only "downloading" is held back. Both "current" messages go out although no time passes
    // between them.
    event("current");
    event("current");
    now += std::chrono::seconds(2);
    event("downloading");  // within 4 s of the "current" message: dropped
    now += std::chrono::seconds(5);
    // Eight seconds after the start and seven after the "current" messages, so the interval is
    // over. Eight events were offered and six remain.
    event("downloading");
    event("downloaded");
    std::vector<std::string> statuses;
    for (const auto& m : sent) statuses.push_back(m["Response"]["status"].get<std::string>());
    EXPECT_EQ(statuses, (std::vector<std::string>{"downloading", "downloading", "current", "current", "downloading",
                                                  "downloaded"}));
    // The number of bytes so far is part of a "downloading" message and is left out once the file
    // is complete.
    EXPECT_EQ(sent[0]["Response"]["downloadedSize"], 0);
    EXPECT_FALSE(sent.back()["Response"].contains("downloadedSize"));
}

TEST(Catalogue, AFullDiskAtStartPausesTheStoreUntilItOpens) {
    CapturedLog log;
    Store store;
    store.block = {{"enabled", true}, {"filters", {{"fileTypes", Json::array()}, {"startDate", ""}}}};
    SimulatedInstrument instrument(R"({"instruments": [{"type": "742", "serial": "12345", "files": [
        {"path": "/A.KVL", "size": 300, "created": "2024-03-01 10:00:00"}]}]})");
    std::shared_ptr<autoDownloader> afd;
    {
        // In place before the downloader is created, so that the catalogue's first opening already
        // meets the full disk. The effect ends with this block.
        quorral::test::FullDiskVfs disk;
        disk.full = true;
        afd = store.make();
        EXPECT_FALSE(afd->storeOpen());
        EXPECT_TRUE(log.contains("ERROR - The local store (catalogue " + (store.dir / "database.db").string() +
                                 ", folder " + (store.dir / "afd").string() +
                                 ") cannot be opened: database or disk is full; automatic download is paused"));
        try {
            // Requests from users get a refusal that names the cause, in the words of SQLite.
            afd->requireStore();
            ADD_FAILURE() << "no refusal";
        } catch (const requestException& e) {
            EXPECT_STREQ(e.what(), "Automatic download is paused: the local store cannot be opened (database or disk "
                                   "is full)");
        }
        // Calls that need the catalogue refuse, while the question whether a file is downloaded is
        // answered with no. A caller of the latter need not handle the paused state.
        EXPECT_THROW(afd->getCurrentSize(), requestException);
        // The store holds nothing meanwhile; an instrument waits for it.
        EXPECT_FALSE(afd->isFileDownloaded("12345", "/A.KVL"));
        // False means that mirroring did not begin, not that the instrument was forgotten: it
        // starts below without a second addDevice().
        EXPECT_FALSE(afd->addDevice("12345", "KV 742", instrument.helper));
        std::this_thread::sleep_for(200ms);  // tried again, still full
        EXPECT_FALSE(afd->storeOpen());
    }
    // Space again: the store opens and the waiting instrument is mirrored.
    ASSERT_TRUE(eventually([&] { return afd->storeOpen(); }));
    ASSERT_TRUE(eventually([&] { return afd->isFileDownloaded("12345", "/A.KVL"); }));
    EXPECT_EQ(afd->getDownloadedFile("12345", "/A.KVL").size(), 300u);
    EXPECT_TRUE(log.contains("INFO - The local store (catalogue " + (store.dir / "database.db").string() +
                             ") is open; automatic download resumes"));
    instrument.unplug(log);
}

TEST(StoreLookups, AReusedNameServesTheNewestCopy) {
    Store store;
    // In row order: the newest file is neither the first row nor the last.
    store.addRow("/A.KVL", "downloaded", 3, "2024-01-02 00:00:00.000000", "12345", "2024-01-01 00:00:00", 'a');
    // The rows have the same name, serial and size and differ in their dates and in the letter
    // that fills the copy, which is how the checks tell them apart.
    store.addRow("/A.KVL", "downloaded", 3, "2024-02-02 00:00:00.000000", "12345", "2024-02-01 00:00:00", 'b');
    store.addRow("/A.KVL", "downloaded", 3, "2024-03-02 00:00:00.000000", "12345", "2023-12-01 00:00:00", 'c');
    store.addRow("/A.KVL", "deleted", 3, "2024-03-02 00:00:00.000000", "12345", "2024-06-01 00:00:00", 'd');
    auto afd = store.make();
    // The creation time on the instrument decides. Row c was downloaded later and stands further
    // down, but its file was created in December 2023, before b's. Row d has the newest file, yet
    // it is "deleted" and does not count.
    EXPECT_EQ(afd->getDownloadedFile("12345", "/A.KVL"), "bbb");
    // Two copies of one file (the store moved): the later row.
    store.addRow("/A.KVL", "downloaded", 3, "2024-04-02 00:00:00.000000", "12345", "2024-02-01 00:00:00", 'e');
    // Rows b and e have the same creation time, so the position in the catalogue breaks the tie.
    EXPECT_EQ(afd->getDownloadedFile("12345", "/A.KVL"), "eee");
}

TEST(StoreDeletion, WhicheverFileHoldsTheCopyGoes) {
    const struct {
        const char* status;
        bool copy;
        bool part;
    } cases[] = {
        {"disconnected", false, true},  // a transfer that stopped: its bytes are in the part only
        {"disconnected", true, true},   // a copy being brought up to date
        {"downloaded", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.copy ? " copy" : "") + (c.part ? " part" : ""));
        CapturedLog log;
        Store store;
        // A size of -1 leaves the row without a copy, so in the first case the part is the only
        // file on disk.
        store.addRow("/A.KVL", c.status, c.copy ? 10 : -1, "");
        const File row = store.rows().front();
        // The part's path is derived from the row's local path, so the row has to be read first.
        if (c.part) store.dir.write(fs::relative(partialCopyPath(row.afdPath), store.dir.path()), "12345");
        auto afd = store.make();
        // Read again, because start-up may have changed the row since it was added.
        afd->deleteFile(store.rows().front(), "12345");
        EXPECT_FALSE(fs::exists(row.afdPath));
        EXPECT_FALSE(fs::exists(partialCopyPath(row.afdPath)));
        EXPECT_EQ(store.statuses().at("/A.KVL"), "deleted");
        // The complaint about a missing file is for the case where neither file exists. One of the
        // two is enough to avoid it.
        EXPECT_FALSE(log.contains("Afd file not found"));
        const auto lines = log.lines();
        const auto logged = [&](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        };
        // Each file removed has a line of its own, and there must be none for a file that was not
        // there.
        EXPECT_EQ(logged("INFO - Afd removed file: " + partialCopyPath(row.afdPath).string()), c.part);
        EXPECT_EQ(logged("INFO - Afd removed file: " + row.afdPath), c.copy);
    }
}

TEST(Mirroring, AFileLargerThanTheLimitIsRefusedOnceAndWaitsForALimitThatLetsItIn) {
    CapturedLog log;
    Store store;
    // Filters with no file types and no start date, so the size limit is the sole thing that can
    // keep a file out.
    const auto settings = [](double kilobytes) {
        return Json{{"enabled", true},
                    {"filters", {{"fileTypes", Json::array()}, {"startDate", ""}}},
                    {"storageClearing", {{"storage", {{"enabled", true}, {"value", kilobytes}, {"unit", "kb"}}}}}};
    };
    // One kilobyte lies between the two files: 5000 bytes are too many and 100 fit.
    store.block = settings(1);
    // Setups on another disk: the working disk holds only these files.
    SimulatedInstrument instrument(R"({"instruments": [{"type": "742", "serial": "12345", "setupDisk": 1, "files": [
        {"path": "/BIG.KVL", "size": 5000, "created": "2024-03-01 10:00:00"},
        {"path": "/SMALL.KVL", "size": 100, "created": "2024-03-02 10:00:00"}]}]})");
    auto afd = store.make();
    ASSERT_TRUE(afd->addDevice("12345", "KV 742", instrument.helper));

    const auto passes = [&] {
        const auto lines = log.lines();
        return std::count(lines.begin(), lines.end(), "INFO - Auto downloader finished sync for device: 12345");
    };
    // Several passes have to go by, since a refusal that was repeated on each pass would show only
    // from the second one on.
    ASSERT_TRUE(eventually([&] { return passes() >= 4; }));
    const auto rows = store.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].onDevicePath, "/BIG.KVL");
    // The refusal is kept as a row with the size on the instrument, so later passes can know the
    // file without asking for its data.
    EXPECT_EQ(rows[0].status, "failed");
    EXPECT_EQ(rows[0].onDeviceSize, 5000);
    EXPECT_EQ(rows[1].status, "downloaded");
    const auto lines = log.lines();
    // Counted after at least four passes: the refusal is logged when it is first made and not
    // again.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("is larger than the storage limit") !=
                                                                 std::string::npos; }),
              1);
    {
        // The window moved on past the refused file.
        Database db = openCatalogue(store.dir / "database.db");
        // The recorded date is that of /SMALL.KVL, a day later than /BIG.KVL. The refused file is
        // now behind the window, yet it must still be found once the limit allows it.
        EXPECT_EQ(selectText(db, "SELECT lastAutoFileDownloadedDate FROM syncdate WHERE device_serial = ?", {"12345"}),
                  "2024-03-02 10:00:00");
    }

    // Ten kilobytes hold both files, 5100 bytes together, so /BIG.KVL comes in without /SMALL.KVL
    // being deleted for it.
    store.set(settings(10));
    ASSERT_TRUE(eventually([&] { return afd->isFileDownloaded("12345", "/BIG.KVL"); }));
    EXPECT_EQ(store.statuses(), (std::map<std::string, std::string>{{"/BIG.KVL", "downloaded"},
                                                                    {"/SMALL.KVL", "downloaded"}}));
    instrument.unplug(log);
}

TEST(Mirroring, AFullDiskNeitherEndsTheThreadNorRepeatsItsErrorLine) {
    CapturedLog log;
    // Created before the store, with space to begin with, so the first download can succeed.
    quorral::test::FullDiskVfs disk;
    Store store;
    store.block = Json{{"enabled", true}, {"filters", {{"fileTypes", Json::array()}, {"startDate", ""}}}};
    SimulatedInstrument instrument(R"({"instruments": [{"type": "742", "serial": "12345", "setupDisk": 1, "files": [
        {"path": "/A.KVL", "size": 100, "created": "2024-03-01 10:00:00"}]}]})");
    auto afd = store.make();
    ASSERT_TRUE(afd->addDevice("12345", "KV 742", instrument.helper));
    const auto count = [&](const std::string& text) {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    const std::string pass = "INFO - Auto downloader finished sync for device: 12345";
    ASSERT_TRUE(eventually([&] { return afd->isFileDownloaded("12345", "/A.KVL"); }));

    // Every pass now fails where it records its end.
    quorral::test::FullDiskVfs::full = true;
    const auto before = count(pass);
    // Five more finished passes show that the thread survives the error. The count is taken
    // relative to `before`, as passes from the time with free space are in the log too.
    ASSERT_TRUE(eventually([&] { return count(pass) >= before + 5; }));
    // The same error on the following passes is not logged again, so a disk that stays full does
    // not flood the log.
    EXPECT_EQ(count("ERROR - Auto downloader pass failed for device: 12345 with error: database or disk is full"), 1);

    // Once the disk takes writes again, the passes go on and record their end.
    quorral::test::FullDiskVfs::full = false;
    const auto freed = count(pass);
    ASSERT_TRUE(eventually([&] { return count(pass) >= freed + 3; }));
    Database db = openCatalogue(store.dir / "database.db");
    EXPECT_TRUE(selectText(db, "SELECT lastSyncDate FROM syncdate WHERE device_serial = ?", {"12345"}));
    instrument.unplug(log);
}

TEST(Mirroring, StopEndsTheMirroringAndTheDownloadsForClientsUnderWayAndStartsNoMore) {
    CapturedLog log;
    Store store;
    store.block = Json{{"enabled", true}, {"filters", {{"fileTypes", Json::array()}, {"startDate", ""}}}};
    SimulatedInstrument instrument(R"({"instruments": [{"type": "742", "serial": "12345", "setupDisk": 1, "files": [
        {"path": "/A.KVL", "size": 5000, "created": "2024-03-01 10:00:00"}]}]})");
    auto afd = store.make();
    ASSERT_TRUE(afd->addDevice("12345", "KV 742", instrument.helper));
    ASSERT_TRUE(eventually([&] { return afd->isFileDownloaded("12345", "/A.KVL"); }));
    const auto listing = afd->deviceFiles("12345");
    ASSERT_EQ(listing.size(), 1u);
    // Refers into `listing`, which therefore has to stay in scope for the rest of the test.
    const DeviceFile& file = *listing.front();

    // A user download holds the instrument: the client's download waits for its turn.
    const auto controller = afd->controllerFor("12345");
    // While a HIGH download is counted no other gets the slot, so the background download below is
    // certain to be waiting when stop() is called.
    controller->add_task(Priority::HIGH);
    // The claim is handed over with the call and held by the download. It is what isDownloading()
    // reports on the next line, before a byte is transferred.
    afd->downloadInBackground("12345", listing.front(), afd->claimDownload("12345", file));
    ASSERT_TRUE(afd->isDownloading("12345", instrumentPath(file), createdText(file)));

    const auto begun = std::chrono::steady_clock::now();
    // The HIGH download has not finished, so the waiting one would never get its turn. stop() has
    // to wake it as well as end the mirroring thread, and it returns once both are done.
    afd->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    // Nothing of the downloader runs any more, and its claim is given back.
    EXPECT_FALSE(afd->isDownloading("12345", instrumentPath(file), createdText(file)));
    // A claim can still be made after the stop, but no download is started for it and the claim is
    // released again, so the file is not left marked as being written.
    afd->downloadInBackground("12345", listing.front(), afd->claimDownload("12345", file));
    EXPECT_FALSE(afd->isDownloading("12345", instrumentPath(file), createdText(file)));
    // Balances the add_task() above. The controller can still be used after the downloader has
    // stopped.
    controller->finish_task(Priority::HIGH);
}
