/*
 * Checks the model-specific command sets against a scripted link, from the factory's choice of
 * class down to the exact commands sent. A test builds a helper with `model`, scripts the replies,
 * makes one call and compares the result, the commands in order and, in the table-driven tests,
 * the error line logged. The fixture's link, log and recorded pauses are shared by the models
 * built within one test, so what they hold must be reset between models. Scripting has to follow
 * `model`, which empties the script before it returns.
 */
#include "Device/modelConnectionHelpers.h"

#include "Device/CommandSetFixture.h"
#include "Device/connectionFactory.h"
#include "setupFile.h"

#include <functional>

using namespace quorral;
using namespace quorral::test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Builds the command set of a model through the factory, which picks the
// class by the type code.
class ModelTest : public CommandSetTest {
protected:
    // Building the helper may itself use the link, so the serial number query gets a reply first.
    // Afterwards both the recorded calls and any unused reply are dropped, so that a later
    // `sent()` lists only what the call under test sent. Replies scripted before this call would
    // be lost.
    std::shared_ptr<connectionHelper> model(const std::string& type) {
        link->reply("#1,N?;", "#1,N12345;");
        auto helper = connectionFactory(pause).createConnection(type, link);
        link->forget();
        link->clearScript();
        return helper;
    }
};

using Exchanges = std::vector<std::pair<std::string, Packet>>;

// Gives results of different types one comparable text, so that a single table can hold them. A
// missing value becomes "none" while an empty list becomes "[]", which keeps a failed exchange
// apart from a reply without usable fields.
template <class T>
std::string shown(const std::optional<T>& value) {
    if (!value) return "none";
    if constexpr (std::is_same_v<T, bool>) {
        return *value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, double>) {
        // `std::to_string` writes six decimals, 12.5 as "12.500000", which is why the table builds
        // its expected numbers with the same function.
        return std::to_string(*value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return *value;
    } else {
        std::string out;
        // The comma is chosen before the append, while `out` is still empty for the first element:
        // 900 and 3600 give "900", then "900,3600".
        for (auto v : *value) out += (out.empty() ? "" : ",") + std::to_string(v);
        return "[" + out + "]";
    }
}

// One row: the replies to script, the call to make, and the text, commands and log line it must
// lead to. An empty `errorLine` demands that no error is logged at all, so a row that expects an
// error must name it.
struct VariantCase {
    const char* label;
    std::string type;
    std::function<std::string(connectionHelper&)> call;
    Exchanges exchanges;
    std::string expected;
    std::vector<std::string> sent;  // the commands, in order
    std::string errorLine = {};
};

}  // namespace

TEST_F(ModelTest, VariantsAskAndReadTheirOwnQueries) {
    const auto rolling = [](connectionHelper& h) { return shown(h.get_rolling_times()); };
    const auto values = [](connectionHelper& h) { return shown(h.getValues()); };
    const auto vibration = [](connectionHelper& h) { return shown(h.isInVibrationsMode()); };
    const auto fft = [](connectionHelper& h) { return shown(h.isSpectrumFFT()); };
    const auto separation = [](connectionHelper& h) { return shown(h.getFFTSeparation()); };
    // A reply that merely echoes its query yields "[]" without an error, whereas a failed exchange
    // yields "none" and a logged line. The 742 gives its first time in minutes, so "15m" must come
    // out as 900 seconds. The 735 asks for its subtype first: 3 gives fixed times without another
    // query, 2 falls back to `#S,BU,BW;`. For the separation, a bad `r` code ends the call before
    // `y` is asked, so those rows expect one command only.
    const std::vector<VariantCase> cases = {
        {"561 rolling", "561", rolling, {{"#S,BT,BU;", "#S,BT=900,BU=3600;"}}, "[900,3600]", {"#S,BT,BU;"}},
        {"561 fields too short", "561", rolling, {{"#S,BT,BU;", "#S,BT,BU;"}}, "[]", {"#S,BT,BU;"}},
        {"561 failing exchange", "561", rolling, {{"#S,BT,BU;", linkFailure("Operation timed out")}}, "none",
         {"#S,BT,BU;"}, "Exception in method 'get_rolling_times': reading single: Operation timed out"},
        {"742 rolling in minutes", "742", rolling, {{"#7,LR;", "#7,LR,15m,60;"}}, "[900,60]", {"#7,LR;"}},
        {"742 rolling with one field", "742", rolling, {{"#7,LR;", "#7,LR,15m;"}}, "[]", {"#7,LR;"}},
        {"746 rolling", "746", rolling, {{"#S,QF,QG;", "#S,QF=60,QG=900;"}}, "[60,900]", {"#S,QF,QG;"}},
        {"458 rolling", "458", rolling, {{"#1,Xu?,Xt?;", "#1,Xu?900,Xt?60;"}}, "[900,60]", {"#1,Xu?,Xt?;"}},
        {"738 rolling", "738", rolling, {{"#S,BU,BW;", "#S,BU=300,BW=600;"}}, "[300,600]", {"#S,BU,BW;"}},
        {"735 subtype 3", "735", rolling, {{"#7,US;", "#7,US,3;"}}, "[900,3600]", {"#7,US;"}},
        {"735 subtype 2", "735", rolling, {{"#7,US;", "#7,US,2;"}, {"#S,BU,BW;", "#S,BU=300,BW=600;"}},
         "[300,600]", {"#7,US;", "#S,BU,BW;"}},
        {"generic values", "568", values, {{"#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;", "#2,M1;"}}, "#2,M1;",
         {"#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;"}},
        {"742 values", "742", values, {{"#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;", "#2,M1;"}}, "#2,M1;",
         {"#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;"}},
        {"746 values", "746", values, {{"#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;", "#2,M1;"}}, "#2,M1;",
         {"#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;"}},
        {"458 values", "458", values, {{"#2,M?,R?,P?,N,S?,U?,Y?,Z?,o?,O?;", "#2,M1;"}}, "#2,M1;",
         {"#2,M?,R?,P?,N,S?,U?,Y?,Z?,o?,O?;"}},
        {"342 vibration", "342", vibration, {}, "true", {}},
        {"624 vibration", "624", vibration, {}, "true", {}},
        {"627 vibration", "627", vibration, {}, "true", {}},
        {"742 vibration", "742", vibration, {{"#1,Z?;", "#1,Z0;"}}, "true", {"#1,Z?;"}},
        {"746 sound", "746", vibration, {{"#1,Z?;", "#1,Z1;"}}, "false", {"#1,Z?;"}},
        {"561 vibration", "561", vibration, {}, "false", {}},
        {"742 FFT", "742", fft, {{"#1,M?;", "#1,M6;"}}, "true", {"#1,M?;"}},
        {"742 not FFT", "742", fft, {{"#1,M?;", "#1,M06;"}}, "false", {"#1,M?;"}},
        {"624 FFT", "624", fft, {{"#S,CC;", "#S,CC,1;"}}, "true", {"#S,CC;"}},
        {"627 not FFT", "627", fft, {{"#S,CC;", "#S,CC,3;"}}, "false", {"#S,CC;"}},
        {"624 unknown FFT code", "624", fft, {{"#S,CC;", "#S,CC,2;"}}, "none", {"#S,CC;"},
         "Exception in method 'isSpectrumFFT': Unknown Response 624 CC"},
        {"742 separation", "742", separation, {{"#1,r?;", "#1,r1;"}, {"#1,y?;", "#1,y0;"}}, std::to_string(12.5),
         {"#1,r?;", "#1,y?;"}},
        {"746 separation", "746", separation, {{"#1,r?;", "#1,r9;"}, {"#1,y?;", "#1,y2;"}}, std::to_string(0.195),
         {"#1,r?;", "#1,y?;"}},
        {"742 band code outside the table", "742", separation, {{"#1,r?;", "#1,r0;"}}, "none", {"#1,r?;"},
         "Exception in method 'getFFTSeparation': error reading 74 Separation"},
        {"742 lines code outside the table", "742", separation, {{"#1,r?;", "#1,r1;"}, {"#1,y?;", "#1,y3;"}}, "none",
         {"#1,r?;", "#1,y?;"}, "Exception in method 'getFFTSeparation': error reading 74 Separation"},
        {"742 separation when unplugged", "742", separation, {{"#1,r?;", disconnectedFailure()}}, "none",
         {"#1,r?;"}, "Exception in method 'getFFTSeparation': error reading 74 Separation"},
        {"624 separation", "624", separation, {{"#7,FR;", "#7,FR,12.5;"}}, std::to_string(12.5), {"#7,FR;"}},
        {"624 separation not a number", "624", separation, {{"#7,FR;", "#7,FR,x;"}}, "none", {"#7,FR;"},
         "Exception in method 'getFFTSeparation': error reading 624 Separation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh capture per row keeps an error logged by an earlier row from satisfying, or
        // spoiling, the checks of this one.
        CapturedLog caseLog;
        auto helper = model(c.type);
        for (const auto& [command, reply] : c.exchanges) link->reply(command, reply);
        EXPECT_EQ(c.call(*helper), c.expected);
        // Compared after the call has run. Equality covers order and number, so an extra query
        // fails the row even when the result is right.
        EXPECT_EQ(link->sent(), c.sent);
        if (c.errorLine.empty()) {
            EXPECT_FALSE(caseLog.contains("ERROR - "));
        } else {
            EXPECT_TRUE(caseLog.contains("ERROR - " + c.errorLine)) << c.errorLine;
        }
    }
}

TEST_F(ModelTest, SpectrumVariantsChangeTheCommandTheNoSpectrumMarkAndTheFftItems) {
    // The mark contains zero bytes. A plain literal would end at the first of them, so the zero is
    // added as a character and the tail is given its length of 4, making 8 bytes in all.
    const std::string zeroMark = std::string("#3;") + '\0' + std::string("\x02\x00\x94\x11", 4);

    auto model346 = model("346");
    link->packets("#3;", {zeroMark});
    auto spectrum = model346->read_spectrum();
    ASSERT_TRUE(spectrum);
    // The same bytes mean different things by model: the 346 and 742 take them as a spectrum
    // without levels, the 624 reads one level of 45.0 from them.
    EXPECT_THAT(spectrum->levels, IsEmpty());
    EXPECT_THAT(link->sent(), ElementsAre("#3;"));
    EXPECT_EQ(link->of("read").front().timeout, 5000);

    auto model624 = model("624");
    link->packets("#3,A?;", {zeroMark});
    // The FFT code 2 is unknown to the 624. That must leave only `fft` without a value; the levels
    // and the separation are still delivered.
    link->reply("#7,FR;", "#7,FR,12.5;").reply("#S,CC;", "#S,CC,2;");
    spectrum = model624->read_spectrum();
    ASSERT_TRUE(spectrum);
    EXPECT_THAT(spectrum->levels, ElementsAre(45.0));
    EXPECT_EQ(spectrum->fftSeparation, 12.5);
    EXPECT_EQ(spectrum->fft, std::nullopt);
    EXPECT_THAT(link->sent(), ElementsAre("#3,A?;", "#7,FR;", "#S,CC;"));
    EXPECT_EQ(model624->isSpectrumInResponse(std::string("#3; ")), true);

    // The 742 asks for the FFT items after the spectrum's transaction.
    auto model742 = model("742");
    link->packets("#3,A?;", {zeroMark});
    link->reply("#1,r?;", "#1,r1;").reply("#1,y?;", "#1,y0;").reply("#1,M?;", "#1,M6;");
    spectrum = model742->read_spectrum();
    ASSERT_TRUE(spectrum);
    EXPECT_THAT(spectrum->levels, IsEmpty());
    EXPECT_EQ(spectrum->fftSeparation, 12.5);
    EXPECT_EQ(spectrum->fft, true);
    EXPECT_THAT(link->sent(), ElementsAre("#3,A?;", "#1,r?;", "#1,y?;", "#1,M?;"));
    // The index counts recorded link calls of all kinds, not just commands, so one more call
    // before the transaction's end would shift it.
    EXPECT_EQ(link->kinds()[3], "end");
}

TEST_F(ModelTest, The742FamilyReadsVibrationsWithTheGenericCodes) {
    auto helper = model("746");
    // The 746 has to ask for its mode, and `Z0` means vibration, so the readings query follows.
    // The 342 below is always in vibration mode and goes straight to the readings, which is why
    // its mode query has no scripted reply.
    link->reply("#1,Z?;", "#1,Z0;").reply("#2,R,P,M,Q,O,?;", "#2,R1,P2;");
    EXPECT_EQ(helper->readVibrations(), "#2,R1,P2;");
    EXPECT_THAT(link->sent(), ElementsAre("#1,Z?;", "#2,R,P,M,Q,O,?;"));

    auto vibrating = model("342");
    link->reply("#2,R,P,M,Q,O,?;", "#2,R1;");
    EXPECT_EQ(vibrating->readVibrations(), "#2,R1;");
    EXPECT_THAT(link->sent(), ElementsAre("#2,R,P,M,Q,O,?;"));
}

// ---- Setup upload of the 742 family ---------------------------------------------

namespace {

// A setup file of `size` bytes whose name field holds `name`.
std::string setupWithName(const std::string& name, std::size_t size) {
    // The total equals `size` only with a 32-byte header. The replacement is as long as what it
    // replaces, name plus terminating zero, so the length stays put: "ROAD1" fills bytes 34 to 38
    // and the zero lands on 39. `size` must leave room for that.
    std::string file = std::string(setupFileHeader()) + payload(size - 32);
    file.replace(34, name.size() + 1, name + '\0');
    return file;
}

}  // namespace

// The upload's answer is a flag of its own because its command carries the whole file and is
// scripted by prefix, unlike the commands in `exchanges`.
struct SetupUploadCase {
    const char* label;
    bool overwrite;
    Exchanges exchanges;
    bool uploadAnswered;
    bool expected;
    std::vector<std::string> sent;
    std::string errorLine = {};
};

TEST_F(ModelTest, The742FamilyStoresTheSetupAsAFileOnTheSetupDisk) {
    const std::string file = setupWithName("ROAD1", 4096);
    // Command and file content travel as one write. The size field must match the bytes that
    // follow, here 4096.
    const std::string write = "#D,w,ROAD1.KVT,4096,2;" + file;
    const Exchanges disks = {{"#D,d,?;", "#D,d,0,12;"}, {"#D,s,?;", "#D,s,1,40;"}};
    const auto with = [&](Exchanges more) {
        Exchanges all = disks;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // The rows fix how far an upload gets after a failure. An unknown or refused setup disk stops
    // it before anything is written. An unanswered upload still switches back to the working disk.
    // If the working disk is unknown or refuses the switch back, the file has been sent but the
    // result is false.
    const std::vector<SetupUploadCase> cases = {
        {"overwrite", true, with({{"#D,d,1,40;", "#D,d;"}, {"#D,e,ROAD1.KVT;", "#D,e;"}, {"#D,d,0,12;", "#D,d;"}}),
         true, true, {"#D,d,?;", "#D,s,?;", "#D,d,1,40;", "#D,e,ROAD1.KVT;", write, "#D,d,0,12;"}},
        {"no overwrite", false, with({{"#D,d,1,40;", "#D,d;"}, {"#D,d,0,12;", "#D,d;"}}), true, true,
         {"#D,d,?;", "#D,s,?;", "#D,d,1,40;", write, "#D,d,0,12;"}},
        {"setup disk refused", false, with({{"#D,d,1,40;", "#D,d,?;"}}), true, false,
         {"#D,d,?;", "#D,s,?;", "#D,d,1,40;"},
         "Exception in method 'writeSetup': error changing working folder to setup disk"},
        {"upload unanswered", false, with({{"#D,d,1,40;", "#D,d;"}, {"#D,d,0,12;", "#D,d;"}}), false, false,
         {"#D,d,?;", "#D,s,?;", "#D,d,1,40;", write, "#D,d,0,12;"}, "Error writing setup for device "},
        {"working disk refused", false, with({{"#D,d,1,40;", "#D,d;"}, {"#D,d,0,12;", "#D,d,?;"}}), true, false,
         {"#D,d,?;", "#D,s,?;", "#D,d,1,40;", write, "#D,d,0,12;"},
         "Exception in method 'writeSetup': error changing working folder to working disk"},
        {"working disk unknown", false,
         {{"#D,d,?;", linkFailure("Operation timed out")}, {"#D,s,?;", "#D,s,1,40;"}, {"#D,d,1,40;", "#D,d;"}}, true,
         false, {"#D,d,?;", "#D,s,?;", "#D,d,1,40;", write}, "Exception in method 'writeSetup': the working disk"},
        {"setup disk unknown", false, {{"#D,d,?;", "#D,d,0,12;"}, {"#D,s,?;", linkFailure("Operation timed out")}},
         true, false, {"#D,d,?;", "#D,s,?;"}, "Exception in method 'writeSetup': the setup disk is unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CapturedLog caseLog;
        auto helper = model("742");
        for (const auto& [command, reply] : c.exchanges) link->reply(command, reply);
        if (c.uploadAnswered) link->packets("#D,w,", {std::string("#D,w;")});
        EXPECT_EQ(helper->writeSetup(file, c.overwrite), c.expected);
        EXPECT_EQ(link->sent(), c.sent);
        // One pause of two seconds is expected in all rows, including those that never reach the
        // upload.
        EXPECT_THAT(pauses, ElementsAre(2000ms));
        EXPECT_TRUE(caseLog.contains("INFO - writing setup with name ROAD1"));
        // The two disk queries come first, so more than two commands means that the change to the
        // setup disk was attempted.
        EXPECT_EQ(caseLog.contains("INFO - changing disk to setup ['1', '40']"), c.sent.size() > 2);
        if (c.errorLine.empty()) {
            EXPECT_FALSE(caseLog.contains("ERROR - "));
        } else {
            EXPECT_TRUE(caseLog.contains("ERROR - " + c.errorLine)) << c.errorLine;
        }
        // The pauses belong to the fixture and outlive the row; left in place, the second row
        // would see two.
        pauses.clear();
    }
}

TEST_F(ModelTest, The742FamilyRefusesSetupNamesThatWouldChangeItsCommands) {
    // These characters have a meaning in the commands: `A,B` would add a field to `#D,w,` and
    // `A;B` would end it early. The refusal must come before any link call or pause, even with
    // overwriting allowed.
    for (const std::string& name : std::vector<std::string>{"A;B", "A,B", "#D", "A\rB", ""}) {
        SCOPED_TRACE(name);
        auto helper = model("746");
        EXPECT_FALSE(helper->writeSetup(setupWithName(name, 4096), true));
        EXPECT_THAT(link->calls, IsEmpty());
        EXPECT_THAT(pauses, IsEmpty());
    }
    auto helper = model("742");
    // The byte 0xff cannot occur in UTF-8, so the name fails at decoding, before its characters
    // are judged.
    EXPECT_FALSE(helper->writeSetup(setupWithName("\xff\xfe", 4096)));
    EXPECT_THAT(link->calls, IsEmpty());
    EXPECT_TRUE(log.contains("ERROR - Exception in method 'writeSetup': setup name is not valid UTF-8"));
}
