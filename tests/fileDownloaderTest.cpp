/*
 * Runs the downloader against a simulated instrument and checks both the bytes delivered and the
 * exact read commands sent. A test builds a SimMeter, whose constructor also parses the folder
 * tree that the downloader later searches by serial number; it then downloads by path or follows
 * the file being recorded, while a Recorder collects what the callbacks receive. Faults are
 * injected at the simulated endpoint. Pauses and clocks are functions passed to the downloader, so
 * most waiting costs no real time. Tests of priorities, gates and stops use real threads and check
 * that the instrument's turn is given back.
 */
#include "fileDownloader.h"

#include "Device/UsbConnection.h"
#include "Device/connectionFactory.h"
#include "FolderParser.h"
#include "SimEndpoint.h"
#include "SimInstrument.h"
#include "dirEntry.h"
#include "fakeFolders.h"
#include "testSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <sstream>
#include <thread>
#include "common/wholeNumber.h"

using namespace quorral;
using namespace std::chrono_literals;
using testing::ElementsAre;

namespace {

// One simulated instrument on a virtual clock, reached through the real
// link and command set.
struct SimMeter {
    // Shared by the instrument and the endpoint, so advancing it moves both; tests on the recorded
    // file also give it to the downloader.
    std::shared_ptr<sim::ManualClock> clock = std::make_shared<sim::ManualClock>();
    std::shared_ptr<sim::SimInstrument> instrument;
    std::shared_ptr<sim::SimEndpoint> endpoint;
    std::shared_ptr<connectionHelper> commands;
    long long root = 0;

    // Connects, reads the root folder and parses the tree, in that order, since the parser needs
    // the root address. The parsed tree ends up where any Downloader finds it by serial, without
    // being handed this object.
    explicit SimMeter(const std::string& serial, std::vector<std::pair<std::string, std::uint64_t>> files = {},
                      const std::function<void(sim::SimInstrumentConfig&)>& tweak = {}) {
        sim::SimInstrumentConfig config;
        config.serial = serial;
        for (const auto& [path, size] : files) {
            sim::SimFileItem item;
            item.path = path;
            item.size = size;
            config.files.push_back(item);
        }
        // Runs after the files are filled in and before the instrument is built, so a test can
        // change any setting, the file list included.
        if (tweak) tweak(config);
        instrument = std::make_shared<sim::SimInstrument>(config, clock);
        endpoint = std::make_shared<sim::SimEndpoint>(instrument, clock);
        auto link = std::make_shared<UsbConnection>(nullptr, endpoint, endpoint);
        commands = connectionFactory([](std::chrono::milliseconds) {})
                       .createConnection(config.type, link, std::make_shared<LogEnabler>());
        root = parseInteger(commands->getWorkingDisk()->folder());
        FolderParser(root, *commands).parseFolder();
        // Connecting and parsing send commands of their own; clearing them here lets reads() list
        // just what a test causes.
        endpoint->traffic().clear();
    }

    // The bytes of a file as the instrument holds them.
    Bytes content(const std::string& path) {
        // The path needs a leading slash and must name an existing file, as folder and entry are
        // used unchecked. "/DATA/F.KVL" splits at 5 into "/DATA" and "F.KVL"; for "/F.KVL" the
        // slash is at 0, so the folder would come out empty and "/" is used.
        return instrument->withState([&](sim::SimState& state) {
            const auto slash = path.rfind('/');
            const auto folder = state.files.folderAt(0, slash == 0 ? "/" : path.substr(0, slash));
            const auto entry = state.files.find(*folder, path.substr(slash + 1));
            return *state.files.read(entry->address, 0, entry->size);
        });
    }
    long long address(const std::string& path) {
        return instrument->withState([&](sim::SimState& state) {
            const auto slash = path.rfind('/');
            const auto folder = state.files.folderAt(0, slash == 0 ? "/" : path.substr(0, slash));
            return static_cast<long long>(state.files.find(*folder, path.substr(slash + 1))->address);
        });
    }
    // The file reads on the wire (directory entry reads of 32 bytes left out).
    std::vector<std::string> reads() const {
        std::vector<std::string> out;
        // The filter goes by the count alone, so a test must not use file blocks of exactly 32
        // bytes: they would be missing from the list.
        for (const auto& c : endpoint->traffic().commands()) {
            if (c.starts_with("#D,r,") && !c.ends_with(",32;")) out.push_back(c);
        }
        return out;
    }
    // Builds the command text expected on the wire, to be compared with the entries of reads().
    // For offset 8191 and count 8192 it ends in ",8191,8192;".
    std::string read(long long address, long long offset, long long count) const {
        return "#D,r,0," + std::to_string(address) + "," + std::to_string(offset) + "," + std::to_string(count) + ";";
    }
};

// Keeps every call apart, so tests can check how often a callback ran and not just what it
// delivered. An empty finished list means that the download never reported success. The callbacks
// hold this, so the Recorder must outlive the download.
struct Recorder {
    std::vector<Bytes> blocks;
    std::vector<Bytes> finished;
    BlockCallback step() {
        return [this](const Bytes& b) { blocks.push_back(b); };
    }
    BlockCallback done() {
        return [this](const Bytes& b) { finished.push_back(b); };
    }
    Bytes joined() const {
        Bytes out;
        for (const auto& b : blocks) out += b;
        return out;
    }
};

// Waits for a download thread's end; a bound only against a hang.
struct Ending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    void finish(std::exception_ptr e = nullptr) {
        std::lock_guard guard(mutex);
        error = e;
        done = true;
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock guard(mutex);
        // The predicate covers a finish() that came before the wait. Once this returns true, error
        // is no longer written and can be read without the lock.
        return cv.wait_for(guard, 60s, [&] { return done; });
    }
};

// Nothing may be active or queued for the serial after a download, whether it ended well or threw;
// a turn left behind would hold up later downloads from that instrument.
void expectIdle(Downloader& downloader, const std::string& serial) {
    const auto s = downloader.controllerFor(serial)->snapshot();
    EXPECT_EQ(s.high_active, 0);
    EXPECT_EQ(s.current, nullptr);
    EXPECT_TRUE(s.medium.empty());
    EXPECT_TRUE(s.low.empty());
}

}  // namespace

TEST(Downloader, BlockLoopDeliversTheExactFileBytes) {
    quorral::test::CapturedLog log;
    // The first case reads three full blocks, 3 * 32768 = 98304, and then the remaining 1696. The
    // resumed one has 10000 - 4097 = 5903 bytes left, read as 4096 and 1807.
    const struct {
        const char* what;
        std::uint64_t size;
        long long offset;
        long long step;
        std::vector<std::pair<long long, long long>> reads;  // offset, count
    } cases[] = {
        {"blocks and a shorter last one", 100000, 0, 32768, {{0, 32768}, {32768, 32768}, {65536, 32768}, {98304, 1696}}},
        {"resumed at an odd offset", 10000, 4097, 4096, {{4097, 4096}, {8193, 1807}}},
        {"odd block size: every block after the first starts at an odd offset", 1001, 0, 333,
         {{0, 333}, {333, 333}, {666, 333}, {999, 2}}},
        {"offset at the end: nothing to read", 5000, 5000, 4096, {}},
        {"offset past the end", 5000, 6000, 4096, {}},
        {"empty file", 0, 0, 4096, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimMeter meter("2001", {{"/DATA/F.KVL", c.size}});
        std::vector<std::chrono::milliseconds> pauses;
        Downloader downloader(std::make_shared<DownloadStep>(c.step), nullptr,
                              [&](std::chrono::milliseconds d) { pauses.push_back(d); });
        Recorder rec;
        auto container = std::make_shared<ChunkList>();
        // Bytes already in the container stand for an earlier part of the file. The step callback
        // gets just the new blocks, while the final callback gets the container's whole content,
        // these bytes included.
        container->append("held before;");
        downloader.downloadByPath({"/DATA/F.KVL", "2001", c.offset, rec.done(), container, rec.step(), Priority::HIGH},
                                  *meter.commands);

        // The offset is capped because substr throws beyond the end: with 6000 in a file of 5000
        // bytes it becomes 5000 and the expected text is empty.
        const Bytes expected = meter.content("/DATA/F.KVL").substr(std::min<std::size_t>(c.offset, c.size));
        EXPECT_EQ(rec.joined(), expected);
        EXPECT_THAT(rec.finished, ElementsAre("held before;" + expected));
        std::vector<std::string> wanted;
        for (const auto& [offset, count] : c.reads) wanted.push_back(meter.read(meter.address("/DATA/F.KVL"), offset, count));
        EXPECT_EQ(meter.reads(), wanted);
        // One pause of 100 ms belongs to each read, so a download with nothing to read does not
        // pause at all.
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.reads.size(), 100ms));
        expectIdle(downloader, "2001");
    }
    EXPECT_TRUE(log.contains("INFO - Downloading file part: F.KVL 0/100000"));
}

TEST(Downloader, ShortAndEmptyRepliesAreAskedAgainWithinABound) {
    quorral::test::CapturedLog log;
    const std::uint64_t size = 20000;
    const auto headOf = [](long long address, long long offset, long long count) {
        return "#D,r,0," + std::to_string(address) + "," + std::to_string(offset) + "," + std::to_string(count) + ";";
    };
    {
        SCOPED_TRACE("a reply missing its last byte: the next read starts where it ended");
        SimMeter meter("2002", {{"/F.KVL", size}});
        sim::SimFaultRule shortReply;
        shortReply.kind = sim::SimFaultKind::ShortPayload;
        shortReply.command = "#D,r,";
        meter.endpoint->faults().add(shortReply);
        Downloader downloader(std::make_shared<DownloadStep>(8192), nullptr, [](auto) {});
        Recorder rec;
        // The first reply brings 8191 of 8192 bytes, so the next read starts at 8191 and ends at
        // 16383, leaving 20000 - 16383 = 3617. Advancing by the count asked for would lose a byte
        // at each short reply.
        downloader.downloadByPath({"/F.KVL", "2002", 0, rec.done(), nullptr, rec.step(), Priority::MEDIUM},
                                  *meter.commands);
        ASSERT_EQ(rec.finished.size(), 1u);
        EXPECT_EQ(rec.finished[0], meter.content("/F.KVL"));
        const auto a = meter.address("/F.KVL");
        EXPECT_THAT(meter.reads(), ElementsAre(meter.read(a, 0, 8192), meter.read(a, 8191, 8192),
                                               meter.read(a, 16383, 3617)));
    }
    for (const int emptyReplies : {3, 4}) {
        SCOPED_TRACE(std::to_string(emptyReplies) + " empty replies in a row");
        SimMeter meter("2003", {{"/F.KVL", size}});
        const auto a = meter.address("/F.KVL");
        sim::SimFaultRule cut;
        cut.kind = sim::SimFaultKind::Cut;
        cut.command = "#D,r,";
        // Lets the first block of 16384 through, so the empty replies hit the second read, which
        // asks for the last 3616 bytes.
        cut.skip = 1;
        cut.times = emptyReplies;
        cut.bytes = headOf(a, 16384, 3616).size();  // the head comes, the payload never does
        meter.endpoint->faults().add(cut);
        Downloader downloader(std::make_shared<DownloadStep>(16384), nullptr, [](auto) {});
        Recorder rec;
        auto run = [&] {
            downloader.downloadByPath({"/F.KVL", "2003", 0, rec.done(), nullptr, rec.step(), Priority::LOW},
                                      *meter.commands);
        };
        if (emptyReplies <= Downloader::emptyReplyRepeats) {
            run();
            ASSERT_EQ(rec.finished.size(), 1u);
            EXPECT_EQ(rec.finished[0], meter.content("/F.KVL"));
        } else {
            EXPECT_THROW(run(), DownloadFailed);
            EXPECT_TRUE(rec.finished.empty());
        }
        // Both cases come to five reads. With three empty replies they are the first block, three
        // empties and the good one; with four they are the first block, the asking and its three
        // repeats, after which the download fails.
        EXPECT_EQ(meter.reads().size(), 2u + emptyReplies - (emptyReplies > 3 ? 1 : 0));
        expectIdle(downloader, "2003");
    }
}

TEST(Downloader, UnplugDuringADownloadEndsItWithDisconnected) {
    quorral::test::CapturedLog log;
    SimMeter meter("2004", {{"/F.KVL", 300000}});
    sim::SimFaultRule unplug;
    unplug.kind = sim::SimFaultKind::Unplug;
    unplug.command = "#D,r,";
    // The first block of 65536 bytes passes, and the second breaks off after 1000 bytes. Those
    // 1000 are not delivered, so the container ends on a whole block.
    unplug.skip = 1;
    unplug.bytes = 1000;
    meter.endpoint->faults().add(unplug);
    Downloader downloader(std::make_shared<DownloadStep>(65536), nullptr, [](auto) {});

    Recorder rec;
    auto container = std::make_shared<ChunkList>();
    EXPECT_THROW(downloader.downloadByPath({"/F.KVL", "2004", 0, rec.done(), container, rec.step(), Priority::LOW},
                                           *meter.commands),
                 Disconnected);
    EXPECT_TRUE(rec.finished.empty());
    EXPECT_EQ(container->joined(), meter.content("/F.KVL").substr(0, 65536));  // the block before stays
    expectIdle(downloader, "2004");

    // On a download thread: the failure reaches the caller's callback, the
    // turn is given back, nothing hangs.
    Ending ending;
    Downloader::Request request{"/F.KVL", "2004", 0, rec.done(), nullptr, rec.step(), Priority::MEDIUM};
    request.failedCallback = [&](std::exception_ptr e) { ending.finish(e); };
    // The link is already gone here, yet the start succeeds, because the path is looked up in the
    // cached tree. The failure shows up on the download thread and can reach the caller just
    // through failedCallback.
    ASSERT_TRUE(downloader.startDownloadByPath(request, meter.commands));
    ASSERT_TRUE(ending.wait());
    EXPECT_THROW(std::rethrow_exception(ending.error), Disconnected);
    EXPECT_TRUE(rec.finished.empty());
    // Checked right after the callback has fired, so the turn must be given back before
    // failedCallback is called.
    expectIdle(downloader, "2004");
}

TEST(Downloader, FindsFilesByPathInTheCachedTree) {
    using quorral::test::fileEntry;
    using quorral::test::folderEntry;
    using quorral::test::folderImage;
    quorral::test::CapturedLog log;
    quorral::test::FakeFolders fs("2005");
    // Two entries share the name A.TXT and differ in address, 100 and 101, so the address found
    // tells which one was picked.
    fs.images[2] = folderImage({fileEntry("A", "TXT", 100), folderEntry("SUB", 9), fileEntry("A", "TXT", 101)});
    fs.images[9] = folderImage({fileEntry("B", "TXT", 102)});
    FolderParser(2, fs).parseFolder();
    Downloader downloader;

    const struct {
        const char* path;
        bool found;
        long long address;
    } cases[] = {
        {"/A.TXT", true, 100},       // the first of two with the same name
        {"/SUB/B.TXT", true, 102},   {"X/A.TXT", true, 100},  // the piece before the first "/" is dropped
        {"/SUB/A.TXT", false, -1},   {"/SUB", false, -1},     {"/a.txt", false, -1}, {"A.TXT", false, -1},
    };
    for (const auto& c : cases) {
        // A missing file gives found == false, but a missing folder or a serial without a parsed
        // tree throws. The file pointer is looked at only when found is true.
        const auto [found, file] = downloader._downloadPrepare(c.path, "2005");
        EXPECT_EQ(found, c.found) << c.path;
        if (found) {
            EXPECT_EQ(file->_address, c.address) << c.path;
        }
    }
    EXPECT_THROW(downloader._downloadPrepare("/NONE/B.TXT", "2005"), FolderLookupError);
    EXPECT_THROW(downloader._downloadPrepare("/A.TXT", "never-parsed"), FolderLookupError);

    SimMeter meter("2006", {{"/F.KVL", 10}});
    bool called = false;
    Downloader::Request missing{"/NOPE.KVL", "2006", 0, [&](const Bytes&) { called = true; }};
    // The lookup happens before any thread is started, so a missing file is reported by the return
    // value; downloadByPath reports the same case by throwing. Neither sends a read or calls back.
    EXPECT_FALSE(downloader.startDownloadByPath(missing, meter.commands));
    try {
        downloader.downloadByPath(missing, *meter.commands);
        ADD_FAILURE() << "no error";
    } catch (const FileNotFoundOnDevice& e) {
        EXPECT_STREQ(e.what(), "File /NOPE.KVL not found on device 2006");
    }
    EXPECT_FALSE(called);
    EXPECT_TRUE(meter.reads().empty());
}

TEST(Downloader, AHighDownloadPausesALowOneBetweenItsBlocks) {
    quorral::test::CapturedLog log;
    SimMeter meter("2007", {{"/LOW.KVL", 40000}, {"/HIGH.KVL", 30000}});
    Downloader downloader(std::make_shared<DownloadStep>(10000), nullptr, [](auto) {});

    // Two promises fix the order: LOW announces its first block through lowRead and then waits in
    // its callback until HIGH has delivered one through highStarted. Without them the two
    // downloads could run one after the other and prove nothing.
    std::promise<void> highStarted;
    auto highStartedFuture = highStarted.get_future();
    std::promise<void> lowRead;
    Recorder low;
    bool firstLowBlock = true;
    std::thread lowThread([&] {
        Downloader::Request request{"/LOW.KVL", "2007", 0, low.done(), nullptr, [&](const Bytes& b) {
                                        low.blocks.push_back(b);
                                        // Hold the first block until the HIGH download has taken its turn.
                                        if (std::exchange(firstLowBlock, false)) {
                                            lowRead.set_value();
                                            // HIGH reads its first block while LOW sits in this
                                            // callback, so the step callback must run without
                                            // holding the instrument. If it held the turn, both
                                            // threads would wait for each other.
                                            highStartedFuture.wait();
                                        }
                                    },
                                    Priority::LOW};
        downloader.downloadByPath(request, *meter.commands);
    });
    lowRead.get_future().wait();
    Recorder high;
    bool firstHighBlock = true;
    downloader.downloadByPath({"/HIGH.KVL", "2007", 0, high.done(), nullptr,
                               [&](const Bytes& b) {
                                   high.blocks.push_back(b);
                                   // A promise can be set once and throws the second time, hence
                                   // the flag.
                                   if (std::exchange(firstHighBlock, false)) highStarted.set_value();
                               },
                               Priority::HIGH},
                              *meter.commands);
    lowThread.join();

    const auto l = meter.address("/LOW.KVL");
    const auto h = meter.address("/HIGH.KVL");
    // LOW gets one block, then all three of HIGH pass, and LOW goes on at 10000 where it left off.
    EXPECT_THAT(meter.reads(),
                ElementsAre(meter.read(l, 0, 10000), meter.read(h, 0, 10000), meter.read(h, 10000, 10000),
                            meter.read(h, 20000, 10000), meter.read(l, 10000, 10000), meter.read(l, 20000, 10000),
                            meter.read(l, 30000, 10000)));
    EXPECT_THAT(low.finished, ElementsAre(meter.content("/LOW.KVL")));
    EXPECT_THAT(high.finished, ElementsAre(meter.content("/HIGH.KVL")));
    expectIdle(downloader, "2007");
}

TEST(Downloader, LowDownloadsWaitWhileAutomaticDownloadIsOff) {
    struct Gate : AutoDownloadGate {
        std::mutex mutex;
        std::condition_variable cv;
        bool enabled = false;
        int waits = 0;
        void wait_if_disabled(const std::string& serial) override {
            EXPECT_EQ(serial, "2008");
            std::unique_lock guard(mutex);
            ++waits;
            cv.notify_all();
            // Waiting releases the mutex, which lets the test below take it, look at waits and
            // switch enabled on.
            cv.wait(guard, [&] { return enabled; });
        }
    };
    quorral::test::CapturedLog log;
    SimMeter meter("2008", {{"/F.KVL", 20000}});
    auto gate = std::make_shared<Gate>();
    Downloader downloader(std::make_shared<DownloadStep>(10000), gate, [](auto) {});
    Recorder rec;
    std::thread lowThread([&] {
        downloader.downloadByPath({"/F.KVL", "2008", 0, rec.done(), nullptr, rec.step(), Priority::LOW},
                                  *meter.commands);
    });
    {
        std::unique_lock guard(gate->mutex);
        gate->cv.wait(guard, [&] { return gate->waits > 0; });
        // The gate is asked before the first read, so the wire must still be silent here.
        EXPECT_TRUE(meter.reads().empty());
        gate->enabled = true;
    }
    gate->cv.notify_all();
    lowThread.join();
    // A file of 20000 bytes in blocks of 10000 asks twice, so switching automatic download off
    // also holds a download already under way.
    EXPECT_EQ(gate->waits, 2);  // before each block
    EXPECT_THAT(rec.finished, ElementsAre(meter.content("/F.KVL")));

    // Other priorities do not ask the gate.
    gate->waits = 0;
    downloader.downloadByPath({"/F.KVL", "2008", 0, {}, nullptr, {}, Priority::MEDIUM}, *meter.commands);
    EXPECT_EQ(gate->waits, 0);
}

TEST(Downloader, AStopEndsADownloadAtItsNextBlockOrOutOfItsWait) {
    quorral::test::CapturedLog log;
    SimMeter meter("2011", {{"/F.KVL", 40000}});
    // A running measurement gives the instrument a file being recorded, which the last case needs.
    meter.instrument->setMeasuring(true);
    meter.clock->advance(10s);
    struct Gate : AutoDownloadGate {
        void wait_if_disabled(const std::string&) override { ADD_FAILURE() << "waited without its stop"; }
        bool waitUntilEnabled(const std::string&, std::stop_token stop) override {
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock guard(mutex);
            // The predicate is never true and nothing notifies, so just the stop can end this
            // wait. That also allows the mutex and condition to be local.
            never.wait(guard, stop, [] { return false; });
            return false;
        }
    };
    const struct {
        const char* what;
        Priority priority;
        bool current;
    } cases[] = {
        {"HIGH, stopped between blocks", Priority::HIGH, false},
        {"LOW, stopped while automatic download is off", Priority::LOW, false},
        {"MEDIUM, stopped while a HIGH download holds the instrument", Priority::MEDIUM, false},
        {"the file being recorded, stopped in its pause", Priority::HIGH, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::stop_source stop;
        // HIGH downloads stop after their first block; the others never get one.
        Downloader downloader(std::make_shared<DownloadStep>(10000), std::make_shared<Gate>(),
                              [&](std::chrono::milliseconds) { stop.request_stop(); });
        const bool high = c.priority == Priority::MEDIUM;
        // The test itself takes the HIGH turn and keeps it until after the download has ended, so
        // the MEDIUM one can do nothing but wait.
        if (high) downloader.controllerFor("2011")->add_task(Priority::HIGH);
        Recorder rec;
        std::thread stopper;
        if (c.priority != Priority::HIGH) stopper = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            stop.request_stop();
        });
        if (c.current) {
            Downloader recording(std::make_shared<DownloadStep>(10000), nullptr, {});
            // Requested before the call, so this case depends on no timing.
            stop.request_stop();
            EXPECT_THROW(recording.downloadCurrent(*meter.commands, nullptr, rec.done(), false, stop.get_token()),
                         DownloadStopped);
        } else {
            Downloader::Request request{"/F.KVL", "2011", 0, rec.done(), nullptr, rec.step(), c.priority};
            request.stop = stop.get_token();
            EXPECT_THROW(downloader.downloadByPath(request, *meter.commands), DownloadStopped);
        }
        // The thread uses this round's stop source by reference and has to end before the source
        // goes out of scope.
        if (stopper.joinable()) stopper.join();
        EXPECT_LE(rec.blocks.size(), 1u);
        EXPECT_TRUE(rec.finished.empty());
        if (high) downloader.controllerFor("2011")->finish_task(Priority::HIGH);
        expectIdle(downloader, "2011");
    }
}

TEST(Downloader, ItsEndStopsTheDownloadsByPathUnderWayAndWaitsForThem) {
    quorral::test::CapturedLog log;
    SimMeter meter("2012", {{"/F.KVL", 40000}});
    // Automatic download stays off: a LOW download waits until it is stopped.
    struct ClosedGate : AutoDownloadGate {
        // Tells the test that the download has reached the gate. Without it the downloader could
        // be destroyed before there was a wait to interrupt.
        std::atomic<bool> entered{false};
        void wait_if_disabled(const std::string&) override { ADD_FAILURE() << "waited without its stop"; }
        bool waitUntilEnabled(const std::string&, std::stop_token stop) override {
            entered = true;
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock guard(mutex);
            never.wait(guard, stop, [] { return false; });
            return false;
        }
    };
    // Declared outside the block below, like the gate, because the download thread still uses both
    // while the downloader is being destroyed.
    std::atomic<int> stopped{0};
    const auto gate = std::make_shared<ClosedGate>();
    {
        Downloader downloader(std::make_shared<DownloadStep>(10000), gate, [](auto) {});
        Downloader::Request request{"/F.KVL", "2012", 0, {}, nullptr, {}, Priority::LOW};
        request.stepCallback = [](const Bytes&) { ADD_FAILURE() << "a block was read"; };
        request.failedCallback = [&](std::exception_ptr error) {
            try {
                // Rethrowing is the way to learn the type of the error. Any other type is
                // swallowed, leaves the count at 0 and fails the check at the end.
                std::rethrow_exception(error);
            } catch (const DownloadStopped&) {
                ++stopped;
            } catch (...) {
            }
        };
        ASSERT_TRUE(downloader.startDownloadByPath(request, meter.commands));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!gate->entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(gate->entered);
    }
    // Read straight after the block: the destructor must have stopped the download and waited for
    // its callback, or the count could still be 0.
    EXPECT_EQ(stopped.load(), 1);
}

TEST(Downloader, BlockSizeIsAskedForEveryBlock) {
    quorral::test::CapturedLog log;
    SimMeter meter("2009", {{"/F.KVL", 400000}});
    // Time stands still, so the request made after the first block stays recent for the rest of
    // the download.
    double now = 0;
    auto calculator = std::make_shared<DownloadStepCalculator>([&] { return now; });
    Downloader downloader(calculator, nullptr, [](auto) {});
    int blocks = 0;
    downloader.downloadByPath({"/F.KVL", "2009", 0, {}, nullptr,
                               [&](const Bytes&) {
                                   // An interactive request after the first block.
                                   if (++blocks == 1) calculator->updateReadTime("2009");
                               },
                               Priority::HIGH},
                              *meter.commands);
    const auto a = meter.address("/F.KVL");
    // The first block is 131072 bytes. From the request on, blocks are 32768: eight of them reach
    // 393216, and 400000 - 393216 = 6784 remain. A block size fixed at the start would show 131072
    // throughout.
    EXPECT_THAT(meter.reads(), ElementsAre(meter.read(a, 0, 131072), meter.read(a, 131072, 32768),
                                           meter.read(a, 163840, 32768), meter.read(a, 196608, 32768),
                                           meter.read(a, 229376, 32768), meter.read(a, 262144, 32768),
                                           meter.read(a, 294912, 32768), meter.read(a, 327680, 32768),
                                           meter.read(a, 360448, 32768), meter.read(a, 393216, 6784)));
}

TEST(Downloader, FollowsTheFileBeingRecordedUntilTheMeasurementStops) {
    // In the first case 10 s at 2048 bytes per second give 20480 bytes at the start, and each
    // pause adds 2048 until the measurement stops in the third. In the last case it stops before
    // the download begins, so the file no longer grows.
    const struct {
        const char* what;
        bool wav;
        std::uint32_t bytesPerSecond;
        int secondsBeforeStart;
        int passesUntilStop;  // the measurement stops in this pause
    } cases[] = {
        {"logger file, measurement running", false, 2048, 10, 3},
        {"WAV file, measurement running", true, 0, 10, 2},
        {"the file is still empty at the start", false, 2048, 0, 3},
        {"the measurement has already stopped", false, 2048, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quorral::test::CapturedLog log;
        SimMeter meter("2010", {}, [&](sim::SimInstrumentConfig& config) {
            config.loggerBytesPerSecond = c.bytesPerSecond;
            config.audio = c.wav;
            config.audioBytesPerSecond = 50000;
        });
        meter.instrument->setMeasuring(true);
        meter.clock->advance(std::chrono::seconds(c.secondsBeforeStart));
        if (c.passesUntilStop == 0) meter.instrument->setMeasuring(false);
        int pauses = 0;
        Downloader downloader(
            std::make_shared<DownloadStepCalculator>(), nullptr,
            [&](std::chrono::milliseconds d) {
                EXPECT_EQ(d, 1000ms);
                // Virtual time advances here alone during the download, so the file grows between
                // passes and not within one.
                meter.clock->advance(d);
                if (++pauses == c.passesUntilStop) meter.instrument->setMeasuring(false);
            },
            [&] { return std::chrono::steady_clock::time_point(meter.clock->now()); });
        auto container = std::make_shared<ChunkList>();
        Recorder rec;
        const Bytes fetched = downloader.downloadCurrent(*meter.commands, container, rec.done(), c.wav);

        const std::string name = c.wav ? "/R0001.WAV" : "/L0001.KVL";
        // Taken after the download, when the measurement has stopped, so it is the final content,
        // with whatever was recorded during the last pause.
        const Bytes expected = meter.content(name);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(fetched, expected);
        EXPECT_EQ(container->joined(), expected);
        EXPECT_THAT(rec.finished, ElementsAre(expected));
        EXPECT_GE(pauses, c.passesUntilStop);
        const auto commands = meter.endpoint->traffic().commands();
        // The command asking for the other kind of recorded file must not be sent: "#D,L;" when
        // following a WAV file, "#D,W;" when following a logger file.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), c.wav ? "#D,L;" : "#D,W;"), 0);
        for (const auto& read : meter.reads()) EXPECT_FALSE(read.ends_with(",0;")) << read;  // no zero-byte reads
        EXPECT_FALSE(log.contains("ERROR")) << testing::PrintToString(log.lines());
    }
}

TEST(Downloader, TheFileBeingRecordedIsCopiedWholeAfterAShortReplyAndGivenUpWhenItStopsGrowing) {
    quorral::test::CapturedLog log;
    {
        SCOPED_TRACE("a reply one byte short: the next read starts at the odd length fetched");
        // 1000 bytes per second for 10 s give 10000 bytes, and stopping the measurement fixes that
        // size.
        SimMeter meter("2011", {}, [](sim::SimInstrumentConfig& config) { config.loggerBytesPerSecond = 1000; });
        meter.instrument->setMeasuring(true);
        meter.clock->advance(10s);
        meter.instrument->setMeasuring(false);
        sim::SimFaultRule shortReply;
        shortReply.kind = sim::SimFaultKind::ShortPayload;
        shortReply.command = "#D,r,";
        meter.endpoint->faults().add(shortReply);
        Downloader downloader(
            nullptr, nullptr, [&](std::chrono::milliseconds) { meter.clock->advance(1min); },
            [&] { return std::chrono::steady_clock::time_point(meter.clock->now()); });
        auto container = std::make_shared<ChunkList>();
        const Bytes fetched = downloader.downloadCurrent(*meter.commands, container);
        const auto a = meter.address("/L0001.KVL");
        // The first reply brings 9999 of 10000 bytes, so one byte is left to fetch even though the
        // measurement is over. Ending the copy at the stop alone would lose it.
        EXPECT_THAT(meter.reads(), ElementsAre(meter.read(a, 0, 10000), meter.read(a, 9999, 1)));
        // The read at the odd offset starts one byte early; that byte is
        // dropped as in the block loop, so the copy is the file's own bytes.
        const Bytes content = meter.content("/L0001.KVL");
        ASSERT_EQ(content.size(), 10000u);
        EXPECT_EQ(fetched, content);
        EXPECT_EQ(container->joined(), content);
    }
    {
        SCOPED_TRACE("measuring, but the file never grows");
        SimMeter meter("2012", {}, [](sim::SimInstrumentConfig& config) { config.loggerBytesPerSecond = 0; });
        meter.instrument->setMeasuring(true);
        int pauses = 0;
        Downloader downloader(
            nullptr, nullptr,
            [&](std::chrono::milliseconds) {
                ++pauses;
                meter.clock->advance(1min);
            },
            [&] { return std::chrono::steady_clock::time_point(meter.clock->now()); });
        EXPECT_THROW(downloader.downloadCurrent(*meter.commands), DownloadFailed);
        // Each pause moves the virtual clock one minute, so the download gives up after ten
        // minutes without growth. No read is sent, since there is nothing to fetch.
        EXPECT_EQ(pauses, 10);
        EXPECT_TRUE(meter.reads().empty());
    }
}

TEST(Downloader, SinksAndLocalPaths) {
    std::ostringstream out;
    const auto sink = streamSink(out);
    sink("ab");
    sink("cd");
    EXPECT_EQ(out.str(), "abcd");
    std::ostringstream broken;
    broken.setstate(std::ios::badbit);
    // A stream reports a failed write through its state only; the sink has to turn that into an
    // exception, or a full disk would pass unnoticed.
    EXPECT_THROW(streamSink(broken)("x"), std::runtime_error);

    const std::filesystem::path base = "/store/1234";
    // Leading and repeated slashes are dropped, but "." and ".." parts, backslashes, colons, line
    // feeds and paths without a name are refused and not cleaned up. "/DATA/../../L1.KVL" would
    // otherwise lead out of the base folder.
    const struct {
        const char* path;
        const char* local;  // empty: refused
    } cases[] = {
        {"/DATA/L1.KVL", "/store/1234/DATA/L1.KVL"}, {"L1.KVL", "/store/1234/L1.KVL"},
        {"//DATA///L1.KVL", "/store/1234/DATA/L1.KVL"}, {"/../L1.KVL", ""}, {"/DATA/../../L1.KVL", ""},
        {"/./L1.KVL", ""}, {"/..", ""}, {"/", ""}, {"", ""}, {"/A\\..\\..\\B", ""}, {"/C:X", ""},
        {"/A\nB", ""},
    };
    for (const auto& c : cases) {
        if (*c.local) {
            EXPECT_EQ(localFilePath(base, c.path), std::filesystem::path(c.local)) << c.path;
        } else {
            EXPECT_THROW(localFilePath(base, c.path), std::invalid_argument) << c.path;
        }
    }
    // The length is given so that the zero byte stays in the string; built from the literal alone,
    // it would end at "/A", an acceptable name.
    EXPECT_THROW(localFilePath(base, std::string("/A\0B", 4)), std::invalid_argument);
}
