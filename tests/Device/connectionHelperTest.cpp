/*
 * Runs connectionHelper against a scripted link that hands out prepared replies and records the
 * calls made on it, then checks results, commands, timeouts and log lines. Scripted replies answer
 * whole exchanges, while scripted packets answer a raw write followed by separate reads inside a
 * begin and end pair. Many tests walk a table with one helper, so they clear the script and the
 * recorded calls between rows. Two kinds of failure are kept apart throughout: an ordinary one is
 * logged and gives false or no value, whereas Disconnected is thrown on to the caller after the
 * link has been released.
 */
#include "Device/connectionHelper.h"

#include "Device/CommandSetFixture.h"
#include "common/numberText.h"
#include "setupFile.h"

#include <algorithm>
#include <functional>
#include <set>

using namespace quorral;
using namespace quorral::test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Builds binary packets from numbers. Zero bytes are kept and counted, which a plain string
// literal would not do because it ends at its first zero.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Turns results of different types into text so that one table can hold them. No value stays no
// value, which keeps a failed query apart from "false", "0" or an empty text.
template <class T>
std::optional<std::string> shown(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) {
        return *value;
    } else if constexpr (std::is_same_v<T, bool>) {
        // Without a branch of its own a bool would reach std::to_string and read "1" or "0".
        return *value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, DiskLocation>) {
        return value->text();
    } else if constexpr (std::is_same_v<T, DateTime>) {
        return isoDateTimeText(*value);
    } else if constexpr (std::is_same_v<T, CurrentFileRecord>) {
        // Joins the four fields kept from a file reply: "#D,L,L0007.KVL,20480,311,0,96;" becomes
        // "L0007.KVL|20480|311|96", so the 0 between address and folder offset is not part of the
        // record.
        return value->name + "|" + value->size + "|" + value->address + "|" + value->folderOffset;
    } else if constexpr (std::is_same_v<T, double>) {
        // floatText gives "0.0", where std::to_string would give "0.000000".
        return floatText(*value);
    } else if constexpr (std::is_same_v<T, std::vector<long long>>) {
        std::string out;
        for (auto v : *value) out += (out.empty() ? "" : ",") + std::to_string(v);
        return "[" + out + "]";
    } else {
        return std::to_string(*value);
    }
}

}  // namespace

// ---- Serial and construction --------------------------------------------------

struct SerialCase {
    const char* label;
    // Answers to successive serial queries, in order.
    std::vector<Packet> replies;
    // No value means that the read gave up; an empty text is a serial that was read and is empty.
    std::optional<std::string> serial;
    int pauses;
    // Number of times the link was cleared: once after a reply that does not belong to the query,
    // not after a question mark.
    int clears;
    // Text after the "ERROR - " prefix; empty skips the log check.
    std::string errorLine;
};

TEST(CommandSetConstruction, ReadsTheSerialRetryingOnQuestionMarksAndForeignReplies) {
    // A question mark means ask again after a pause. "#1,S1;" shares the "#1" head but answers
    // something else, so the link is cleared before the retry. "#7,N1;" has the wrong head and
    // fails the check: the link is cleared, but no retry follows. A time-out ends the read at
    // once.
    const std::vector<SerialCase> cases = {
        {"at once", {"#1,N12345;"}, "12345", 0, 0, ""},
        {"after two question marks", {"#1,N?;", "#1,N?;", "#1,N4711;"}, "4711", 2, 0, ""},
        {"after a foreign reply", {"#1,S1;", "#1,N4711;"}, "4711", 1, 1, ""},
        {"empty serial", {"#1,N;"}, "", 0, 0, ""},
        {"time-out", {linkFailure("Operation timed out")}, std::nullopt, 0, 0,
         "Exception in method 'get_serial': reading single: Operation timed out"},
        {"failed check", {"#7,N1;"}, std::nullopt, 0, 1,
         "Exception in method 'get_serial': reading single: checkResponse failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CapturedLog log;
        auto link = std::make_shared<ScriptedLink>();
        for (const auto& r : c.replies) link->reply("#1,N?;", r);
        std::vector<std::chrono::milliseconds> pauses;
        // The pause function records the duration instead of sleeping, so retries can be counted
        // and the test runs without waiting.
        connectionHelper helper(link, nullptr, [&](auto d) { pauses.push_back(d); });
        EXPECT_EQ(helper.serial, c.serial);
        // Compares number and length together: two question marks must give exactly two pauses of
        // one second.
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.pauses, 1000ms));
        EXPECT_EQ(link->of("clear").size(), static_cast<std::size_t>(c.clears));
        if (!c.errorLine.empty()) {
            EXPECT_TRUE(log.contains("ERROR - " + c.errorLine)) << c.errorLine;
        }
        for (const auto& call : link->of("exchange")) EXPECT_EQ(call.timeout, 5000);
        EXPECT_THAT(link->violations, IsEmpty());
    }
}

TEST(CommandSetConstruction, AnUnpluggedInstrumentFailsConstructionWithDisconnected) {
    CapturedLog log;
    auto link = std::make_shared<ScriptedLink>();
    link->reply("#1,N?;", disconnectedFailure());
    // Disconnected leaves the constructor, so no command set comes into being. Other failures of
    // the serial read still produce one, with no serial in it.
    EXPECT_THROW(connectionHelper(link, nullptr, [](auto) {}), Disconnected);
    // The disconnect passes the guard that logs other exceptions, so it leaves no error line.
    EXPECT_FALSE(log.contains("Exception in method"));
}

TEST(CommandSetConstruction, UsesTheSharedSwitchWhenGivenNone) {
    CapturedLog log;
    auto link = std::make_shared<ScriptedLink>();
    link->reply("#1,N?;", "#1,N1;");
    connectionHelper a(link);
    connectionHelper b(link);
    auto own = std::make_shared<LogEnabler>();
    connectionHelper c(link, own);
    // These compare pointers, not states: two command sets without a switch of their own hold the
    // same object, so turning it off in one silences both.
    EXPECT_EQ(a.logCondition, sharedLogEnabler());
    EXPECT_EQ(b.logCondition, a.logCondition);
    EXPECT_EQ(c.logCondition, own);
    EXPECT_EQ(a._type, "");
}

// ---- Measurement start and stop -------------------------------------------------

TEST_F(CommandSetTest, MeasurementStartAndStopWriteTheirCommandTwiceInOneTransactionWithoutReading) {
    auto helper = make();
    for (const auto& [on, command] : {std::pair{true, "#1,S1;"}, std::pair{false, "#1,S0;"}}) {
        // Drops the calls of the previous pass, so the exact lists below hold just one start or
        // stop.
        link->forget();
        EXPECT_TRUE(helper->set_measurement_active(on));
        // Both writes must lie inside one begin and end pair, so nothing else can get between
        // them, and no read may appear.
        EXPECT_THAT(link->kinds(), ElementsAre("begin", "write", "write", "end"));
        EXPECT_THAT(link->sent(), ElementsAre(command, command));
        for (const auto& write : link->of("write")) EXPECT_EQ(write.timeout, 4000);
    }
}

TEST_F(CommandSetTest, MeasurementStartReportsAFailedWriteAndPassesDisconnected) {
    auto helper = make();
    link->failWrite("#1,S1;", timeoutFailure());
    EXPECT_FALSE(helper->set_measurement_active());
    // An ordinary write failure is caught inside the method: the caller sees false and the log
    // names the method and the cause.
    EXPECT_THAT(errors(), ElementsAre("Exception in method 'set_measurement_active': Operation timed out"));

    link->failWrite("#1,S0;", disconnectedFailure());
    EXPECT_THROW(helper->set_measurement_active(false), Disconnected);
    // The transaction is closed even when the exception leaves the method; otherwise the link
    // would stay held for later callers.
    EXPECT_EQ(link->kinds().back(), "end");
}

// ---- Text queries ---------------------------------------------------------------

struct QueryCase {
    const char* label;
    // Calls one method and brings its result into text form, so that rows with different result
    // types share one check.
    std::function<std::optional<std::string>(connectionHelper&)> call;
    std::string command;  // empty: no exchange
    Packet reply;
    std::optional<std::string> expected;
    // Start of the expected error text without "ERROR - ". When empty, the row demands that no
    // error line is logged.
    std::string errorLine = {};
    // Milliseconds. Loading a setup is given 20000; the other queries use the default.
    int timeout = 5000;
};

TEST_F(CommandSetTest, QueriesSendTheirCommandAndReadTheirReply) {
    const auto memory = [](connectionHelper& h) { return shown(h.getMemorySize()); };
    // Takes the first field after the command name, so "#7,BS,87,1;" and "#7,BS,87;" both give 87.
    const auto battery = [](connectionHelper& h) { return shown(h.getBattery()); };
    // A question mark as status is read as "0", the same as stopped; it is not a failure and
    // triggers no retry.
    const auto status = [](connectionHelper& h) { return shown(h.get_status()); };
    // Skips the two leading fields and keeps at most two after them: "#D,d,0,12,7;" gives 0 and
    // 12, "#D,d,0;" gives just 0, and "#D,d;" an empty location. A short reply is therefore a
    // value, and callers that need the folder must check for it.
    const auto working = [](connectionHelper& h) { return shown(h.getWorkingDisk()); };
    // The fields run hour, minute, second, day, month, year, so 13,05,09,24,12,2025 is 2025-12-24
    // 13:05:09. A missing field, a surplus one or a day that does not exist gives no value.
    const auto clock = [](connectionHelper& h) { return shown(h.getDeviceTime()); };
    const auto current = [](connectionHelper& h) { return shown(h.read_current_file_data()); };
    // A number or a text is accepted as folder, and the disk is 0 unless given. "#D,d;" means
    // accepted, "#D,d,?;" refused; any other reply is an error and gives no value, so refusal and
    // failure stay distinct.
    const auto change = [](connectionHelper& h) { return shown(h.changeWorkingFolder(4)); };
    // The audio and logger names come without extension and get ".WAV" or ".KVL" added; an empty
    // "#7,LW;" means that there is no file and logs nothing. The generic answers at the end of the
    // table need no exchange, and readVibrations gives no value outside vibration mode.
    const std::vector<QueryCase> cases = {
        {"memory", memory, "#7,NS;", "#7,NS,512;", "512"},
        {"memory with blanks", memory, "#7,NS;", "#7,NS, 512 ;", "512"},
        {"memory not a number", memory, "#7,NS;", "#7,NS,abc;", std::nullopt,
         "Exception in method 'getMemorySize': "},
        {"memory with a foreign head", memory, "#7,NS;", "#1,NS,512;", std::nullopt,
         "Exception in method 'getMemorySize': reading single: checkResponse failed"},
        {"firmware", [](auto& h) { return h.getFirmware(); }, "#1,W?;", "#1,W1.02.3;", "1.02.3"},
        {"device name", [](auto& h) { return h.getDeviceName(); }, "#7,UN;", "#7,UN,Hall A;", "Hall A"},
        {"free memory", [](auto& h) { return shown(h.getFreeMemory()); }, "#7,NF;", "#7,NF,128;", "128"},
        {"battery with two fields", battery, "#7,BS;", "#7,BS,87,1;", "87"},
        {"battery with one field", battery, "#7,BS;", "#7,BS,87;", "87"},
        {"integration period", [](auto& h) { return h.getIntegrationPeriod(); }, "#1,D?;", "#1,D15m;", "15m"},
        {"spectrum type", [](auto& h) { return h.getSpectrumType(); }, "#1,M?;", "#1,M6;", "6"},
        {"status unknown", status, "#1,S?;", "#1,S?;", "0"},
        {"status measuring", status, "#1,S?;", "#1,S1;", "1"},
        {"status stopped", status, "#1,S?;", "#1,S0;", "0"},
        {"live values", [](auto& h) { return h.getValues(); }, "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;",
         "#2,M1,R2;", "#2,M1,R2;"},
        {"averaged values", [](auto& h) { return h.getAveragedValues(); }, "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;",
         "#2,a,M1;", "#2,a,M1;"},
        {"general values", [](auto& h) { return h.getGeneralValues(); }, "#1;", "#1,A,B;", "#1,A,B;"},
        {"working disk", working, "#D,d,?;", "#D,d,0,12;", "['0', '12']"},
        {"working disk with more fields", working, "#D,d,?;", "#D,d,0,12,7;", "['0', '12']"},
        {"working disk with three fields", working, "#D,d,?;", "#D,d,0;", "['0']"},
        {"working disk with two fields", working, "#D,d,?;", "#D,d;", "[]"},
        {"setup disk", [](auto& h) { return shown(h.getSetupDisk()); }, "#D,s,?;", "#D,s,1,40;", "['1', '40']"},
        {"clock", clock, "#7,RT;", "#7,RT,13,05,09,24,12,2025;", "2025-12-24 13:05:09"},
        {"clock with a ninth field", clock, "#7,RT;", "#7,RT,13,05,09,24,12,2025,1;", std::nullopt,
         "Exception in method 'getDeviceTime': "},
        {"clock with five numbers", clock, "#7,RT;", "#7,RT,13,05,09,24,12;", std::nullopt,
         "Exception in method 'getDeviceTime': "},
        {"clock on 30 February", clock, "#7,RT;", "#7,RT,13,05,09,30,02,2025;", std::nullopt,
         "Exception in method 'getDeviceTime': "},
        {"no audio file", [](auto& h) { return h.read_current_WavName(); }, "#7,LW;", "#7,LW;", std::nullopt},
        {"audio file", [](auto& h) { return h.read_current_WavName(); }, "#7,LW;", "#7,LW,R0012;", "R0012.WAV"},
        {"logger file", [](auto& h) { return h.read_current_KVLName(); }, "#7,LB;", "#7,LB,L0007;", "L0007.KVL"},
        {"current logger file", current, "#D,L;", "#D,L,L0007.KVL,20480,311,0,96;", "L0007.KVL|20480|311|96"},
        {"current audio file", [](auto& h) { return shown(h.read_current_file_data(true)); }, "#D,W;",
         "#D,W,R0001.WAV,100,5,0,64,9;", "R0001.WAV|100|5|64"},
        {"no current file", current, "#D,L;", "#D,L;", std::nullopt,
         "Exception in method 'read_current_file_data': "},
        {"folder change", change, "#D,d,0,4;", "#D,d;", "true"},
        {"folder change on disk 1", [](auto& h) { return shown(h.changeWorkingFolder("4", 1)); }, "#D,d,1,4;",
         "#D,d,?;", "false"},
        {"folder change unexpected", change, "#D,d,0,4;", "#D,x;", std::nullopt,
         "Exception in method 'changeWorkingFolder': unexpected response"},
        {"load a setup", [](auto& h) { return shown(std::optional<bool>(h.applySetup())); }, "#7,LS,SETTINGS;",
         "#7,LS;", "true", "", 20000},
        {"load a setup that fails", [](auto& h) { return shown(std::optional<bool>(h.applySetup("ROAD1"))); },
         "#7,LS,ROAD1;", linkFailure("Operation timed out"), "false",
         "Exception in method 'applySetup': reading single: Operation timed out", 20000},
        {"generic vibration mode", [](auto& h) { return shown(h.isInVibrationsMode()); }, "", "", "false"},
        {"generic rolling times", [](auto& h) { return shown(h.get_rolling_times()); }, "", "", "[]"},
        {"generic FFT flag", [](auto& h) { return shown(h.isSpectrumFFT()); }, "", "", "false"},
        {"generic line separation", [](auto& h) { return shown(h.getFFTSeparation()); }, "", "", "0.0"},
        {"vibrations outside vibration mode", [](auto& h) { return h.readVibrations(); }, "", "", std::nullopt},
    };
    auto helper = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CapturedLog caseLog;
        link->forget();
        // Removes the previous row's reply, so a method that sends the wrong command cannot be
        // answered by a leftover.
        link->clearScript();
        if (!c.command.empty()) link->reply(c.command, c.reply);
        EXPECT_EQ(c.call(*helper), c.expected);
        if (c.command.empty()) {
            // Rows without a command must leave the link untouched; one stray exchange fails them.
            EXPECT_THAT(link->calls, IsEmpty());
        } else {
            // Exactly one exchange also rules out silent retries, and it must hold before element
            // 0 is read below.
            ASSERT_EQ(link->of("exchange").size(), 1u);
            EXPECT_EQ(link->of("exchange")[0].text, c.command);
            EXPECT_EQ(link->of("exchange")[0].timeout, c.timeout);
        }
        if (c.errorLine.empty()) {
            EXPECT_FALSE(caseLog.contains("ERROR - "));
        } else {
            EXPECT_TRUE(caseLog.contains("ERROR - " + c.errorLine)) << c.errorLine;
        }
    }
}

TEST_F(CommandSetTest, DisconnectedPassesTheGuardOfAQuery) {
    auto helper = make();
    link->reply("#7,NS;", disconnectedFailure());
    // The guard that turns other failures into an empty result lets this one through, so callers
    // can tell an unplugged instrument from an unanswered query.
    EXPECT_THROW(helper->getMemorySize(), Disconnected);
    EXPECT_THAT(errors(), IsEmpty());
}

// ---- Spectrum -------------------------------------------------------------------

TEST_F(CommandSetTest, SpectrumLevelsAreTheSameHoweverTheReplyIsCut) {
    // "#3;", the mark 0x01, the byte count 6 in bytes 4 and 5, then three signed 16-bit levels in
    // hundredths, low byte first. 0x1194 is 4500 and gives 45.0; 0xEE6C is -4500 and gives -45.0.
    const std::string reply = bytes({0x23, 0x33, 0x3B, 0x01, 0x06, 0x00, 0x94, 0x11, 0x00, 0x00, 0x6C, 0xEE});
    auto helper = make();
    // The whole reply, a cut right behind the 6-byte head, and cuts one byte into the first and
    // one byte into the second level. The first packet must hold at least the head, since the
    // count is read from it.
    for (std::size_t firstSize : {reply.size(), std::size_t{6}, std::size_t{7}, std::size_t{9}}) {
        SCOPED_TRACE(firstSize);
        link->forget();
        std::vector<Packet> packets = {reply.substr(0, firstSize)};
        // The rest follows in pieces of two bytes. After an odd first packet each full piece
        // straddles two levels, so decoding has to wait for the joined bytes.
        for (std::size_t i = firstSize; i < reply.size(); i += 2) packets.emplace_back(reply.substr(i, 2));
        link->packets("#3,A?;", packets);
        const auto spectrum = helper->read_spectrum();
        ASSERT_TRUE(spectrum);
        EXPECT_THAT(spectrum->levels, ElementsAre(45.0, 0.0, -45.0));
        EXPECT_EQ(spectrum->fftSeparation, 0.0);
        EXPECT_EQ(spectrum->fft, false);
        const auto reads = link->of("read");
        EXPECT_EQ(reads.front().timeout, 5000);
        // The first read waits up to five seconds for the instrument to answer; the follow-up
        // reads get 100 ms because the reply is already on its way.
        for (std::size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].timeout, 100);
        EXPECT_EQ(link->kinds().front(), "begin");
        EXPECT_EQ(link->kinds().back(), "end");
    }
    EXPECT_TRUE(log.contains("INFO - data[4]: 6, data[5]: 0"));
    EXPECT_TRUE(log.contains("INFO - spectrum: [45.0, 0.0, -45.0]"));
}

struct SpectrumCase {
    const char* label;
    std::vector<Packet> packets;
    // Passed on to the link's write, and it also decides whether the decoded levels are logged.
    bool addToLog;
    std::optional<std::size_t> levels;  // no value: the read fails
    // All error lines of the row, in order and without their prefix.
    std::vector<std::string> errorLines;
    // Expected for a blank or zero mark byte, which means that the instrument has no spectrum to
    // give.
    bool noSpectrumWarning;
    // The count line is logged once the 6-byte head has been read, so it also appears in rows that
    // fail later.
    bool countLine;
    bool levelsLine;
};

TEST_F(CommandSetTest, SpectrumRepliesWithoutLevelsOrWithBrokenCounts) {
    // An absent spectrum is a result with no levels, not a failure. A count that is odd, cannot be
    // read or does not match the received bytes fails the read, and then two lines appear: one
    // from _read_spectrum with the cause and one from read_spectrum, which got no levels. Two
    // empty packets in a row count as a time-out, so the bytes scripted after them are never used.
    const std::vector<SpectrumCase> cases = {
        {"blank mark", {bytes({0x23, 0x33, 0x3B, 0x20, 0x06, 0x00})}, true, 0, {}, true, false, false},
        {"zero mark", {bytes({0x23, 0x33, 0x3B, 0x00, 0x06, 0x00})}, true, 0, {}, true, false, false},
        {"another head", {std::string("#2,M1;")}, true, 0, {}, false, false, false},
        {"no bands", {bytes({0x23, 0x33, 0x3B, 0x01, 0x00, 0x00})}, true, 0, {}, false, true, true},
        {"levels not logged", {bytes({0x23, 0x33, 0x3B, 0x01, 0x02, 0x00, 0x10, 0x00})}, false, 1, {}, false, true,
         false},
        {"odd count",
         {bytes({0x23, 0x33, 0x3B, 0x01, 0x03, 0x00, 0x10, 0x00, 0x01})},
         true,
         std::nullopt,
         {"Exception in method '_read_spectrum': spectrum reply has an odd byte count",
          "Exception in method 'read_spectrum': the spectrum read gave no levels"},
         false,
         true,
         false},
        {"short head",
         {bytes({0x23, 0x33, 0x3B, 0x01, 0x03})},
         true,
         std::nullopt,
         {"Exception in method '_read_spectrum': spectrum reply too short for its byte count",
          "Exception in method 'read_spectrum': the spectrum read gave no levels"},
         false,
         false,
         false},
        {"two empty packets before the count is reached",
         {bytes({0x23, 0x33, 0x3B, 0x01, 0x04, 0x00, 0x10, 0x00}), std::string(), std::string(),
          bytes({0x20, 0x00})},
         true,
         std::nullopt,
         {"Exception in method '_read_spectrum': Operation timed out (LIBUSB_ERROR_TIMEOUT)",
          "Exception in method 'read_spectrum': the spectrum read gave no levels"},
         false,
         true,
         false},
        // Ends at once, without waiting for a read to time out: the byte
        // beyond the count is no band level.
        {"more bytes than counted",
         {bytes({0x23, 0x33, 0x3B, 0x01, 0x02, 0x00, 0x10, 0x00, 0x01})},
         true,
         std::nullopt,
         {"Exception in method '_read_spectrum': spectrum reply of 9 bytes where its head announced 8",
          "Exception in method 'read_spectrum': the spectrum read gave no levels"},
         false,
         true,
         false},
    };
    auto helper = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CapturedLog caseLog;
        link->forget();
        link->clearScript();
        link->packets("#3,A?;", c.packets);
        const auto spectrum = helper->read_spectrum(c.addToLog);
        // Has to hold before the block below, which reads the expected number whenever a spectrum
        // came back.
        ASSERT_EQ(spectrum.has_value(), c.levels.has_value());
        if (spectrum) {
            EXPECT_EQ(spectrum->levels.size(), *c.levels);
            EXPECT_EQ(spectrum->fftSeparation, 0.0);
            EXPECT_EQ(spectrum->fft, false);
        }
        EXPECT_EQ(link->of("write").at(0).addToLog, c.addToLog);
        std::vector<std::string> errorLines;
        for (const auto& line : caseLog.lines()) {
            // The prefix "ERROR - " is eight characters long.
            if (line.starts_with("ERROR - ")) errorLines.push_back(line.substr(8));
        }
        // The whole list is compared, so an additional error line fails the row as well.
        EXPECT_EQ(errorLines, c.errorLines);
        EXPECT_EQ(caseLog.contains("WARNING - no spectrum"), c.noSpectrumWarning);
        EXPECT_EQ(caseLog.contains("INFO - data[4]: "), c.countLine);
        EXPECT_EQ(caseLog.contains("INFO - spectrum: "), c.levelsLine);
    }
}

TEST_F(CommandSetTest, DisconnectedDuringASpectrumReleasesTheLink) {
    auto helper = make();
    link->packets("#3,A?;", {bytes({0x23, 0x33, 0x3B, 0x01, 0x04, 0x00, 0x10, 0x00}), disconnectedFailure()});
    EXPECT_THROW(helper->read_spectrum(), Disconnected);
    // The link is released although the exception interrupts the reply halfway, after two of the
    // four announced bytes.
    EXPECT_EQ(link->kinds().back(), "end");
    EXPECT_THAT(errors(), IsEmpty());
}

// ---- Setups ---------------------------------------------------------------------

TEST_F(CommandSetTest, DownloadSetupReadsTheAnnouncedLengthAndAddsTheFileHeader) {
    auto helper = make();
    const std::string image = payload(1000);
    // The first command asks for the length, the second for the image. The length has to come
    // first because the image reply does not state how many bytes follow.
    link->packets("#4,4,?;", {std::string("#4,4,1000;")});
    // The head "#4,4,xyz;" travels in front of the image; it must be cut off and not counted
    // towards the 1000 bytes.
    link->packets("#4,4;", inPackets("#4,4,xyz;" + image));
    const auto file = helper->downloadSetup();
    ASSERT_TRUE(file);
    // 1000 bytes of image plus the 32-byte file header, which the method adds itself: twelve fixed
    // bytes and twenty zeros.
    ASSERT_EQ(file->size(), 1032u);
    EXPECT_EQ(file->substr(0, 12), bytes({0x4C, 0x75, 0x64, 0x76, 0x75, 0x65, 0x1A, 0x00, 0x20, 0x00, 0x31, 0x00}));
    EXPECT_EQ(file->substr(12, 20), std::string(20, '\0'));
    EXPECT_EQ(file->substr(32), image);
    EXPECT_THAT(link->sent(), ElementsAre("#4,4,?;", "#4,4;"));
    for (const auto& write : link->of("write")) EXPECT_EQ(write.timeout, 4000);
    for (const auto& read : link->of("read")) EXPECT_EQ(read.timeout, 3000);
    // Both commands run in one transaction, so no other exchange can come between the length and
    // the image it belongs to.
    EXPECT_EQ(link->of("begin").size(), 1u);
}

TEST_F(CommandSetTest, DownloadSetupFailures) {
    auto helper = make();
    // Each row holds a label, the reply to the length query, the packets of the image and a text
    // that the first error line must contain.
    const std::vector<std::tuple<const char*, Packet, std::vector<Packet>, std::string>> cases = {
        {"empty chunk", std::string("#4,4,1000;"), {std::string(64, 'x'), std::string()}, "Download setup fail"},
        {"no length", std::string("#4,4;"), {}, "setup length missing in the reply"},
        {"length not a number", std::string("#4,4,abc;"), {}, "not a whole number"},
        {"silence", timeoutFailure(), {}, "Operation timed out"},
    };
    for (const auto& [label, announce, packets, text] : cases) {
        SCOPED_TRACE(label);
        CapturedLog caseLog;
        link->forget();
        link->clearScript();
        link->packets("#4,4,?;", {announce});
        link->packets("#4,4;", packets);
        EXPECT_EQ(helper->downloadSetup(), std::nullopt);
        std::vector<std::string> lines;
        for (const auto& line : caseLog.lines()) {
            if (line.starts_with("ERROR - ")) lines.push_back(line);
        }
        // loadSetup logs the cause and gives nothing; downloadSetup then logs that it got no
        // value. Both lines are expected, in this order.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[0], HasSubstr("ERROR - Exception in method 'loadSetup': "));
        EXPECT_THAT(lines[0], HasSubstr(text));
        EXPECT_EQ(lines[1], "ERROR - Exception in method 'downloadSetup': the setup read gave no value");
    }
    link->clearScript();
    link->packets("#4,4,?;", {std::string("#4,4,10;")});
    link->packets("#4,4;", {disconnectedFailure()});
    // Unlike the rows above, a disconnect during the image passes through both methods.
    EXPECT_THROW(helper->downloadSetup(), Disconnected);
}

TEST_F(CommandSetTest, PrepareSetupBytesMakesTheLengthEven) {
    // An even length, 0 included, is returned unchanged. For an odd one the fourth byte from the
    // end decides. If it is blank, the last four bytes become 00 FF FF, so 7 bytes shrink to 6.
    // Otherwise the last three become 20 00 FF FF, and 7 bytes grow to 8. An odd input of fewer
    // than four bytes has no such byte and gives no value.
    const std::vector<std::tuple<const char*, std::string, std::optional<std::string>>> cases = {
        {"even", "AB DEF", "AB DEF"},
        {"empty", "", ""},
        {"odd, blank fourth from the end", "ABC xyz", "ABC" + bytes({0x00, 0xFF, 0xFF})},
        {"odd, other fourth from the end", "ABCDxyz", "ABCD" + bytes({0x20, 0x00, 0xFF, 0xFF})},
        {"one byte", "A", std::nullopt},
        {"three bytes", "ABC", std::nullopt},
    };
    auto helper = make();
    for (const auto& [label, input, expected] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(helper->prepareSetupBytes(input), expected);
    }
    EXPECT_THAT(link->calls, IsEmpty());
    // One error each for the inputs of one and three bytes.
    EXPECT_EQ(errors().size(), 2u);
}

struct UploadCase {
    const char* label;
    // The setup as stored on disk, with its 32-byte header in front.
    std::string file;
    // Selects the command: "#9,4," replaces a stored setup, "#9,2," does not.
    bool overwrite;
    // Command head and image as one text, since both must go out in a single write.
    std::string expectedWrite;
};

TEST_F(CommandSetTest, WriteSetupSendsTheImageWithoutItsHeaderInOneWrite) {
    const std::string even = std::string(setupFileHeader()) + payload(5120);
    std::string odd = std::string(setupFileHeader()) + payload(101);
    // Forces a byte that is not blank at the fourth place from the end, whatever payload() put
    // there, so the image takes the branch that grows: 101 bytes become 102, of which the first 98
    // are kept and four are new. The length in the command is the corrected one.
    odd[odd.size() - 4] = 'x';
    const std::vector<UploadCase> cases = {
        {"even", even, false, "#9,2,5120," + even.substr(32)},
        {"overwrite", even, true, "#9,4,5120," + even.substr(32)},
        {"odd", odd, false, "#9,2,102," + odd.substr(32, 98) + bytes({0x20, 0x00, 0xFF, 0xFF})},
    };
    auto helper = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CapturedLog caseLog;
        link->forget();
        // The script key is just the start of the command, because the image follows in the same
        // write.
        link->packets("#9,", {std::string("#9;")});
        EXPECT_TRUE(helper->writeSetup(c.file, c.overwrite));
        // Fixes the positions used below: call 1 is the write and call 2 the read of the answer.
        ASSERT_THAT(link->kinds(), ElementsAre("begin", "write", "read", "end"));
        EXPECT_EQ(link->calls[1].text, c.expectedWrite);
        // The image is kept out of the traffic log.
        EXPECT_FALSE(link->calls[1].addToLog);
        EXPECT_EQ(link->calls[1].timeout, 12000);
        EXPECT_EQ(link->calls[2].timeout, 20000);
        EXPECT_TRUE(caseLog.contains("INFO - writing setup"));
        // The logged number includes the command head: "#9,2,5120," has 10 characters, so 5130
        // bytes are reported for an image of 5120.
        EXPECT_TRUE(caseLog.contains("WARNING - Uploaded " + std::to_string(c.expectedWrite.size()) + " bytes of setup"));
        EXPECT_TRUE(caseLog.contains("WARNING - write setup response:  #9;"));
    }
}

TEST_F(CommandSetTest, AFailedSetupUploadIsReportedAndLogged) {
    auto helper = make();
    const std::string file = std::string(setupFileHeader()) + payload(64);

    // No reply to the upload.
    EXPECT_FALSE(helper->writeSetup(file));
    // 72 is the 8 characters of "#9,2,64," plus the 64 bytes of image. The cause follows as a line
    // of its own.
    EXPECT_THAT(errors(), ElementsAre("Error writing setup for device  connectionHelper 12345  command:  #9,2,64, "
                                      "len bytes:  72",
                                      "Operation timed out"));
    EXPECT_EQ(link->kinds().back(), "end");

    // A setup too short to fix sends nothing.
    link->forget();
    EXPECT_FALSE(helper->writeSetup("A"));
    EXPECT_THAT(link->calls, IsEmpty());
}

TEST_F(CommandSetTest, OutsideTextThatWouldChangeACommandIsRefusedBeforeAnythingIsSent) {
    // Names that come from outside are pasted into commands whose fields end at commas and
    // semicolons, so such a character would change the meaning of the command. Control characters
    // are refused too.
    auto helper = make();
    // The length 3 is needed for the text with the zero byte; without it the string would end
    // after "A" and be a permitted name.
    for (const std::string& bad :
         std::vector<std::string>{"A;B", "A,B", "#7,S0", "A\nB", std::string("A\0B", 3), "A\x7f"}) {
        SCOPED_TRACE(bad);
        CapturedLog caseLog;
        link->forget();
        EXPECT_FALSE(helper->applySetup(bad));
        // The check applies to the file name within the path, and it comes before the working-disk
        // query that a deletion starts with.
        EXPECT_EQ(helper->deleteFile("/DATA/" + bad), std::nullopt);
        EXPECT_EQ(helper->changeWorkingFolder(bad), std::nullopt);
        EXPECT_EQ(helper->fat_command(96, bad), std::nullopt);
        EXPECT_EQ(helper->construct_load_file_command(bad, "32768"), std::nullopt);
        // Holds for all five calls together: none of them may send a first command before it finds
        // the bad text.
        EXPECT_THAT(link->calls, IsEmpty());
        EXPECT_TRUE(caseLog.contains("ERROR - Exception in method 'applySetup': setup name "));
        EXPECT_TRUE(caseLog.contains("ERROR - Exception in method 'deleteFile': file name "));
        EXPECT_TRUE(caseLog.contains("not allowed in an instrument command"));
    }
}

// ---- Delete ---------------------------------------------------------------------

struct DeleteCase {
    const char* label;
    std::string path;
    // No value stands for a file that lies in the working folder itself.
    std::optional<long long> folder;  // from the folder lookup
    Packet changeReply;
    Packet deleteReply;
    // True is deleted, false is refused by the instrument, and no value is an unexpected reply or
    // silence.
    std::optional<bool> expected;
    // Just the commands between begin and end; the working-disk queries before them are added in
    // the test.
    std::vector<std::string> raw;  // the raw writes inside the transaction
    std::string errorLine = {};
};

class DeleteFileTest : public CommandSetTest {
protected:
    // One call of the folder lookup, with the arguments it got.
    struct Lookup {
        long long start;
        std::string serial;
        std::string path;
    };
    std::vector<Lookup> lookups;

    // A command set on a fresh link whose working folder is 12 and whose
    // folder lookup finds `folder`.
    std::unique_ptr<connectionHelper> prepared(std::optional<long long> folder) {
        // A new link per row leaves no script or recorded call behind. It has to be set before
        // make(), so that the command set is built on it.
        link = std::make_shared<ScriptedLink>();
        lookups.clear();
        auto helper = make();
        // The lookup keeps a pointer to the fixture and its own copy of the folder, so the helper
        // must not be used after the fixture is gone.
        helper->setFolderLocator([this, folder](DeviceFileInterface&, long long start, const std::string& serial,
                                                const std::string& path) {
            lookups.push_back({start, serial, path});
            return folder;
        });
        // This one scripted reply serves all the working-disk queries of a deletion.
        link->reply("#D,d,?;", "#D,d,0,12;");
        return helper;
    }
};

TEST_F(DeleteFileTest, ChangesToTheFilesFolderDeletesAndReturnsInOneTransaction) {
    // The order is change folder, delete, return. A refused or unreadable change skips the delete,
    // but the return to folder 12 is sent in each row, so the instrument is not left in another
    // folder. An error during the steps does not hide the result: refusal gives false, anything
    // unexpected gives no value.
    const std::vector<DeleteCase> cases = {
        {"file in the working folder", "/REPORT.TXT", std::nullopt, "#D,d;", "#D,e;", true,
         {"#D,d,0,12;", "#D,e,REPORT.TXT;", "#D,d,0,12;"}},
        {"file in a subfolder", "/DATA/L1.KVL", 40, "#D,d;", "#D,e;", true,
         {"#D,d,0,40;", "#D,e,L1.KVL;", "#D,d,0,12;"}},
        {"delete refused", "/DATA/L1.KVL", 40, "#D,d;", "#D,e,?;", false,
         {"#D,d,0,40;", "#D,e,L1.KVL;", "#D,d,0,12;"}},
        {"folder change refused", "/DATA/L1.KVL", 40, "#D,d,?;", "#D,e;", false, {"#D,d,0,40;", "#D,d,0,12;"}},
        {"unexpected delete reply", "/DATA/L1.KVL", 40, "#D,d;", "#D,x;", std::nullopt,
         {"#D,d,0,40;", "#D,e,L1.KVL;", "#D,d,0,12;"}, "Exception in method 'deleteFile': unexpected response"},
        {"unexpected change reply", "/DATA/L1.KVL", 40, "#D,q;", "#D,e;", std::nullopt, {"#D,d,0,40;", "#D,d,0,12;"},
         "Exception in method 'deleteFile': unexpected response"},
        {"silent instrument", "/DATA/L1.KVL", 40, "#D,d;", timeoutFailure(), std::nullopt,
         {"#D,d,0,40;", "#D,e,L1.KVL;", "#D,d,0,12;"}, "Exception in method 'deleteFile': Operation timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CapturedLog caseLog;
        auto helper = prepared(c.folder);
        // In the working folder the change and the return share one command.
        link->packets(c.folder ? "#D,d,0,40;" : "#D,d,0,12;", {c.changeReply});
        link->packets("#D,d,0,12;", {std::string("#D,d;")});
        link->packets("#D,e,", {c.deleteReply});
        EXPECT_EQ(helper->deleteFile(c.path), c.expected);

        // Two working-disk queries, a third when the file lies in the working folder.
        std::vector<std::string> expected(c.folder ? 2 : 3, "#D,d,?;");
        expected.insert(expected.end(), c.raw.begin(), c.raw.end());
        EXPECT_EQ(link->sent(), expected);
        const auto kinds = link->kinds();
        // Each raw command is one write and one read, and begin and end add two: three commands
        // make the last 8 calls, two commands the last 6.
        const std::vector<std::string> tail(kinds.end() - static_cast<long>(2 * c.raw.size() + 2), kinds.end());
        EXPECT_EQ(tail.front(), "begin");
        EXPECT_EQ(tail.back(), "end");
        // A second begin within these calls would mean that the link was let go between changing
        // the folder and returning.
        EXPECT_EQ(std::count(tail.begin(), tail.end(), "begin"), 1);
        for (const auto& read : link->of("read")) EXPECT_EQ(read.timeout, 5000);
        ASSERT_EQ(lookups.size(), 1u);
        // The search starts from the folder named in the first working-disk reply.
        EXPECT_EQ(lookups[0].start, 12);
        EXPECT_EQ(lookups[0].serial, "12345");
        // The lookup gets the full path, while the delete command carries just the file name.
        EXPECT_EQ(lookups[0].path, c.path);
        if (c.errorLine.empty()) {
            EXPECT_FALSE(caseLog.contains("ERROR - "));
        } else {
            EXPECT_TRUE(caseLog.contains("ERROR - " + c.errorLine));
        }
        EXPECT_THAT(link->violations, IsEmpty());
        EXPECT_FALSE(link->held());
    }
}

TEST_F(DeleteFileTest, WaitsAfterAnExclamationReply) {
    auto helper = prepared(40);
    // Drops the reply set by prepared(), so the two queries get exactly the two replies that
    // follow: the folder first, then the exclamation mark.
    link->clearScript();
    link->reply("#D,d,?;", "#D,d,0,12;").reply("#D,d,?;", "#D,!;");
    // The shortened key matches the change to folder 40 as well as the return to folder 12.
    link->packets("#D,d,0,", {std::string("#D,d;")});
    link->packets("#D,e,", {std::string("#D,e;")});
    EXPECT_EQ(helper->deleteFile("/DATA/L1.KVL"), true);
    // The exclamation mark costs one wait of a second and does not fail the deletion.
    EXPECT_THAT(pauses, ElementsAre(1000ms));
}

TEST_F(DeleteFileTest, DisconnectedPassesAfterTheReturnWasTried) {
    auto helper = prepared(40);
    link->packets("#D,d,0,", {std::string("#D,d;")});
    link->packets("#D,e,", {disconnectedFailure()});
    EXPECT_THROW(helper->deleteFile("/DATA/L1.KVL"), Disconnected);
    // The return to folder 12 is attempted before the exception reaches the caller, even though
    // the link has already reported the disconnect.
    EXPECT_EQ(link->sent().back(), "#D,d,0,12;");
}

TEST_F(DeleteFileTest, UsesTheProcessWideFolderLookupWhenItHasNoneOfItsOwn) {
    auto helper = make();
    std::vector<std::string> looked;
    // This lookup is static and used by helpers that have none of their own. It refers to a local
    // variable of the test.
    connectionHelper::setDefaultFolderLocator(
        [&](DeviceFileInterface&, long long, const std::string&, const std::string& path) -> std::optional<long long> {
            looked.push_back(path);
            return 40;
        });
    link->reply("#D,d,?;", "#D,d,0,12;");
    link->packets("#D,d,0,", {std::string("#D,d;")});
    link->packets("#D,e,", {std::string("#D,e;")});
    const auto deleted = helper->deleteFile("/DATA/L1.KVL");
    // Reset before the checks, because the lookup would otherwise outlive the local list it writes
    // to and also affect later tests.
    connectionHelper::setDefaultFolderLocator(nullptr);
    EXPECT_EQ(deleted, true);
    EXPECT_THAT(looked, ElementsAre("/DATA/L1.KVL"));
}

TEST_F(DeleteFileTest, FailsBeforeTheTransactionWithoutAFolderLookupOrAStartFolder) {
    auto helper = make();
    EXPECT_EQ(helper->deleteFile("/A.TXT"), std::nullopt);
    // Without a lookup the method gives up before it asks for the working disk, so the link sees
    // no call.
    EXPECT_THAT(link->calls, IsEmpty());
    EXPECT_TRUE(log.contains("ERROR - Exception in method 'deleteFile': no folder locator"));

    helper = prepared(std::nullopt);
    link->clearScript();
    // "#D,d;" ends before the folder field, so the search has no place to start from.
    link->reply("#D,d,?;", "#D,d;");
    EXPECT_EQ(helper->deleteFile("/A.TXT"), std::nullopt);
    // The failure comes before the transaction, so there is no folder to return to and no raw
    // command is sent.
    EXPECT_THAT(link->of("write"), IsEmpty());
    EXPECT_TRUE(log.contains("ERROR - Exception in method 'deleteFile': the disk reply names no folder address"));
}

// ---- Bulk reads -----------------------------------------------------------------

TEST_F(CommandSetTest, ParseFirstFindsTheHeadAndItsCount) {
    // The head ends at the first semicolon, and the count is the field right before it. In
    // "#D,r,0,12,0,64;" that semicolon is at index 14 and the count is 64. Semicolons and commas
    // in the payload do not matter. Without a semicolon the position is -1; a count that is not a
    // number gives no value and one error line.
    const std::vector<std::tuple<std::string, long long, std::optional<long long>>> cases = {
        {"#D,r,0,12,0,64;" + payload(10), 14, 64},
        {"#D,r,0,12,0,4;;,;,", 13, 4},
        {"64;", 2, 64},
        {"#D,r,0,12,0,64", -1, 6},
        {"#D,r,0,x;", 8, std::nullopt},
    };
    auto helper = make();
    for (const auto& [data, position, count] : cases) {
        SCOPED_TRACE(data);
        const auto head = helper->parse_first(data);
        EXPECT_EQ(head.position, position);
        EXPECT_EQ(head.count, count);
    }
    EXPECT_THAT(errors(), ElementsAre(HasSubstr("Error parsing parse first ")));
}

TEST_F(CommandSetTest, ReadCommandsAreBuiltFromTheirValues) {
    auto helper = make();
    EXPECT_EQ(helper->construct_load_file_command(311, 32768), "#D,r,0,311,0,32768;");
    // The arguments are address, count, offset, but the command carries the offset before the
    // count. The offset is 0 when left out.
    EXPECT_EQ(helper->construct_load_file_command(311, 32768, 65536), "#D,r,0,311,65536,32768;");
    EXPECT_EQ(helper->construct_load_file_command("311", "131072", "262144"), "#D,r,0,311,262144,131072;");
    // Asks for 32 bytes, the length of one directory entry, at offset 96 of folder 12. Without a
    // folder the address 5 is used.
    EXPECT_EQ(helper->fat_command(96, "12"), "#D,r,0,12,96,32;");
    EXPECT_EQ(helper->fat_command(96), "#D,r,0,5,96,32;");
}

TEST_F(CommandSetTest, FolderReadGathersThePayloadOverManyPacketsWithTheTrafficLogOff) {
    auto condition = std::make_shared<LogEnabler>();
    auto helper = make(condition);
    // Makes the link note the state of this switch with each read, which the logOn checks below
    // rely on.
    link->watch(condition);
    const std::string body = payload(8192);
    // The head has 17 characters, so 47 bytes of payload fill the first packet to 64. The other
    // 8145 bytes need 128 more packets, 129 in all.
    std::vector<Packet> packets = {"#D,r,0,12,0,8192;" + body.substr(0, 47)};
    for (std::size_t i = 47; i < 8192; i += 64) packets.emplace_back(body.substr(i, 64));
    ASSERT_EQ(packets.size(), 129u);
    link->packets("#D,r,0,12,0,8192;", packets);

    EXPECT_EQ(helper->readFolderData(12, 0, 8192), body);
    EXPECT_THAT(link->sent(), ElementsAre("#D,r,0,12,0,8192;"));
    const auto reads = link->of("read");
    ASSERT_EQ(reads.size(), 129u);
    // The first read is logged, so the head stays visible in the traffic log; the switch goes off
    // for the many payload packets after it.
    EXPECT_TRUE(reads[0].logOn);
    for (std::size_t i = 1; i < reads.size(); ++i) {
        EXPECT_FALSE(reads[i].logOn);
        EXPECT_EQ(reads[i].timeout, 9000);
    }
    // The switch must be back on afterwards, or later traffic would go unlogged.
    EXPECT_TRUE(*condition);
    EXPECT_TRUE(log.contains("INFO - Received  8192"));
}

struct BulkCase {
    const char* label;
    std::vector<Packet> packets;
    // No value unless the payload is complete.
    std::optional<std::string> folder;     // readFolderData's result
    // The one reader that hands over a partial payload, so its caller must compare the length with
    // what it asked for.
    std::optional<std::string> part;       // _download_part's result
    std::optional<std::string> available;  // _download_available's result
};

TEST_F(CommandSetTest, BulkReadsDifferInHowTheyEnd) {
    const std::string body = payload(300);
    const std::string head = "#D,r,0,12,0,300;";
    // The readers agree on complete replies and on those that overrun their count. They differ on
    // short ones, where _download_part returns what has arrived, and on count 0, which the other
    // two read as an empty payload while _download_part treats it as an error. A single empty
    // packet is skipped, but two in a row end the reply.
    const std::vector<BulkCase> cases = {
        {"whole payload", {head + body.substr(0, 48), body.substr(48, 64), body.substr(112)}, body, body, body},
        {"payload in the first packet", {head + body}, body, body, body},
        {"empty packets in between", {head, std::string(), body, std::string()}, body, body, body},
        // A docked link answers "nothing more" with empty packets: two in a
        // row end the reply like a time-out, whatever would come later.
        {"two empty packets in a row", {head + body.substr(0, 48), std::string(), std::string(), body.substr(48)},
         std::nullopt, body.substr(0, 48), std::nullopt},
        {"short payload", {head + body.substr(0, 48), body.substr(48, 72)}, std::nullopt, body.substr(0, 120),
         std::nullopt},
        // Bytes beyond the count are no part of the payload: none of the
        // three takes such a reply, and none waits for a time-out first.
        {"extra payload", {head + body.substr(0, 200), body.substr(200) + "12345678"}, std::nullopt, std::nullopt,
         std::nullopt},
        {"count 0", {std::string("#D,r,0,12,0,0;")}, "", std::nullopt, ""},
        {"count not readable", {std::string("#D,r,0,12,0,x;") + "abc"}, std::nullopt, std::nullopt, std::nullopt},
    };
    auto condition = std::make_shared<LogEnabler>();
    auto helper = make(condition);
    // Collects the distinct timeouts, so a match with one number shows that all reads of a reader
    // used it.
    const auto readTimeouts = [&] {
        std::set<int> timeouts;
        for (const auto& read : link->of("read")) timeouts.insert(read.timeout);
        return timeouts;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        link->clearScript();
        // Scripted once for the three readers: each sends the same command and gets the packets
        // from the start.
        link->packets("#D,r,0,12,0,300;", c.packets);

        link->forget();
        EXPECT_EQ(helper->readFolderData(12, 0, 300), c.folder);
        EXPECT_THAT(readTimeouts(), ElementsAre(9000));

        link->forget();
        EXPECT_EQ(helper->_download_part("#D,r,0,12,0,300;"), c.part);
        EXPECT_THAT(readTimeouts(), ElementsAre(15000));

        link->forget();
        EXPECT_EQ(helper->_download_available("#D,r,0,12,0,300;"), c.available);
        EXPECT_THAT(readTimeouts(), ElementsAre(1000));

        EXPECT_TRUE(*condition);
        EXPECT_THAT(link->violations, IsEmpty());
        EXPECT_FALSE(link->held());
    }

    // A reply that overruns its count ends with the packet that overran it.
    link->clearScript();
    // 200 bytes and then 108 make 308 where 300 were announced.
    link->packets("#D,r,0,12,0,300;", {head + body.substr(0, 200), body.substr(200) + "12345678"});
    CapturedLog overrun;
    link->forget();
    helper->readFolderData(12, 0, 300);
    helper->_download_part("#D,r,0,12,0,300;");
    helper->_download_available("#D,r,0,12,0,300;");
    // Two reads for each of the three readers. A third read would mean waiting for a packet that
    // never comes.
    EXPECT_EQ(link->of("read").size(), 6u);
    EXPECT_TRUE(overrun.contains("ERROR - Exception in method '_download_part': "
                                 "download block reply of 308 bytes where its head announced 300"));
}

TEST_F(CommandSetTest, DownloadPartLogsItsSpeedOnlyWhenItGivesBytes) {
    auto helper = make();
    link->packets("#D,r,0,311,0,300;", {std::string("#D,r,0,311,0,300;") + payload(120)});
    // 120 of 300 bytes arrive; the part is returned and its speed logged from the bytes received,
    // not from those requested.
    EXPECT_EQ(helper->_download_part("#D,r,0,311,0,300;")->size(), 120u);
    EXPECT_TRUE(log.contains("INFO - _download_part downloaded 120 bytes in "));

    CapturedLog zeroLog;
    link->packets("#D,r,0,311,0,0;", {std::string("#D,r,0,311,0,0;")});
    // Count 0 is reported as an error here, and no speed line is written for it.
    EXPECT_EQ(helper->_download_part("#D,r,0,311,0,0;"), std::nullopt);
    EXPECT_FALSE(zeroLog.contains("downloaded"));
    EXPECT_TRUE(
        zeroLog.contains("ERROR - Exception in method '_download_part': No data to download, 0 bytes incoming"));
}

TEST_F(CommandSetTest, DisconnectedDuringABulkReadReleasesTheLinkAndTheTrafficLog) {
    auto condition = std::make_shared<LogEnabler>();
    auto helper = make(condition);
    // The disconnect comes after ten bytes of payload. Even _download_part, which otherwise
    // returns a partial payload, must throw then.
    link->packets("#D,r,0,12,0,300;", {std::string("#D,r,0,12,0,300;") + payload(10), disconnectedFailure()});
    EXPECT_THROW(helper->readFolderData(12, 0, 300), Disconnected);
    EXPECT_THROW(helper->_download_part("#D,r,0,12,0,300;"), Disconnected);
    EXPECT_THROW(helper->_download_available("#D,r,0,12,0,300;"), Disconnected);
    EXPECT_TRUE(*condition);
    // Three interrupted reads, and each transaction that was begun has also been ended.
    EXPECT_EQ(link->of("begin").size(), link->of("end").size());
}

TEST_F(CommandSetTest, ACommandSetWithoutASwitchTurnsTheSharedOneOffAndOn) {
    auto helper = make();
    // Watches the shared switch, since the helper was made without one of its own.
    link->watch(sharedLogEnabler());
    link->packets("#D,r,0,12,0,4;", {std::string("#D,r,0,12,0,4;"), std::string("abcd")});
    EXPECT_EQ(helper->readFolderData(12, 0, 4), "abcd");
    // Turning the shared switch off for the payload also silences other command sets that use it,
    // until the read ends.
    EXPECT_FALSE(link->of("read").back().logOn);
    EXPECT_TRUE(*sharedLogEnabler());
}

TEST_F(CommandSetTest, FatSizeReadsTheSizeFieldOfADirectoryEntry) {
    auto helper = make();
    std::string entry(32, '\0');
    // The size is stored in bytes 28 to 31, low byte first: 0x00015000 is 65536 + 20480 = 86016.
    entry[28] = 0x00;
    entry[29] = 0x50;
    entry[30] = 0x01;
    entry[31] = 0x00;
    link->packets("#D,d,?;", {std::string("#D,d,0,12;")});
    link->packets("#D,r,0,12,96,32;", {std::string("#D,r,0,12,96,32;") + entry});
    EXPECT_EQ(helper->read_fat_size(96), 86016);
    // The working folder is asked for first, because its address goes into the read command.
    EXPECT_THAT(link->sent(), ElementsAre("#D,d,?;", "#D,r,0,12,96,32;"));
    for (const auto& read : link->of("read")) EXPECT_EQ(read.timeout, 1000);

    // A disk reply without a folder, an entry one byte short, and an entry without the reply head.
    // None of them may yield a size, and each logs one error.
    const std::vector<std::pair<std::string, std::string>> broken = {
        {"#D,d,0;", "#D,r,0,12,96,32;" + entry},
        {"#D,d,0,12;", "#D,r,0,12,96,32;" + entry.substr(0, 31)},
        {"#D,d,0,12;", entry},
    };
    for (const auto& [disk, reply] : broken) {
        link->clearScript();
        link->packets("#D,d,?;", {disk});
        link->packets("#D,r,0,12,96,32;", {reply});
        EXPECT_EQ(helper->read_fat_size(96), std::nullopt);
    }
    EXPECT_EQ(errors().size(), 3u);
}

TEST(DownloadSpeedText, ShowsTwoDecimalsAndNoRateWithoutDuration) {
    // A kilobyte is 1024 bytes here: 3000 / 1024 / 0.5 gives 5.86.
    EXPECT_EQ(downloadSpeedText("_download_part", 3000, 0.5),
              "_download_part downloaded 3000 bytes in 0.50 s (5.86 KB/s)");
    // A duration of zero or less shows a rate of 0.00, so there is no division by zero and no
    // negative speed; the duration itself is printed as it is.
    EXPECT_EQ(downloadSpeedText("_download_part", 120, 0.0), "_download_part downloaded 120 bytes in 0.00 s (0.00 KB/s)");
    EXPECT_EQ(downloadSpeedText("_download_part", 120, -0.1),
              "_download_part downloaded 120 bytes in -0.10 s (0.00 KB/s)");
}
