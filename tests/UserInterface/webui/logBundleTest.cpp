/*
 * Checks who may download the log bundle, what the archive and the data folder hold afterwards,
 * and how the system information text is made from files laid out like procfs. The bundle tests
 * pair a request from fromPeer() with inputs from inputsFor(), whose permission callback records
 * the client it is asked about, so a test can see which address was judged. The data folder, the
 * instruments and the procfs root are handed in, which lets the tests fix most of what they
 * compare.
 */
#include "UserInterface/webui/logBundle.h"

#include "testSupport.h"

#include <gtest/gtest.h>

namespace quorral {
namespace {

// An empty forwardedFor leaves the X-Forwarded-For header out altogether; it is not sent as an
// empty one.
WebRequest fromPeer(const std::string& peer, const std::string& forwardedFor = "") {
    WebRequest request;
    request.path = "/download-logs";
    request.peer = peer;
    if (!forwardedFor.empty()) request.headers.set("X-Forwarded-For", forwardedFor);
    return request;
}

// The callback keeps the bare pointer judged, so the vector must outlive the returned inputs. The
// folder must outlive them too, since its path is used when the bundle is built.
LogBundleInputs inputsFor(const test::TempDir& data, std::vector<std::string>* judged) {
    LogBundleInputs inputs;
    inputs.dataFolder = data.path();
    inputs.permission = [judged](const std::string& client, const std::string& token) -> std::pair<bool, std::string> {
        judged->push_back(client);
        if (token == "good" || client.starts_with("192.168.5.")) return {true, ""};
        return {false, "Invalid or missing token"};
    };
    inputs.systemInfo.loadSample = std::chrono::milliseconds(0);
    inputs.sendPause = std::chrono::milliseconds(0);
    return inputs;
}

TEST(LogBundle, ARefusedClientGets403AndNothingIsWritten) {
    test::TempDir data;
    std::vector<std::string> judged;
    const auto inputs = inputsFor(data, &judged);
    // The forwarded address alone would be let in, so the 403 shows that the peer was judged
    // instead.
    const auto reply = downloadLogBundle(fromPeer("10.1.1.1", "192.168.5.9"), inputs);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, "Invalid or missing token");
    EXPECT_EQ(judged, std::vector<std::string>{"10.1.1.1"});  // the header counts only from 127.0.0.1
    // The folder starts out empty, so a file prepared before the permission check would be found
    // here.
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

TEST(LogBundle, BuildsTheArchiveWithSetupsCatalogueAndSystemInformation) {
    test::CapturedLog log;
    test::TempDir data;
    data.write("logs/debug.log", "a line\n");
    data.write("database.db", "catalogue");
    data.write("Quorral_logs_010101.zip", "old bundle");
    std::vector<std::string> judged;
    auto inputs = inputsFor(data, &judged);
    // One source gives its bytes and the other throws. A failing instrument may cost only its own
    // setup file: the reply must still be 200 and the archive must still hold the rest.
    inputs.instruments = [] {
        return std::vector<SetupSource>{
            {"742", "12345", [] { return std::optional<std::string>("setup-bytes"); }},
            {"342", "23456", []() -> std::optional<std::string> { throw std::runtime_error("no answer"); }},
        };
    };
    WebRequest request = fromPeer("127.0.0.1", "192.168.5.9");
    const auto reply = downloadLogBundle(request, inputs);

    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(judged, std::vector<std::string>{"192.168.5.9"});
    ASSERT_TRUE(reply.file);
    // The name depends on the current time, so it is worked out with the same function and then
    // used for the header, for finding the archive and for the check of what is left in the
    // folder.
    const auto name = bundleArchiveName(std::time(nullptr));
    EXPECT_EQ(reply.headers["Content-Disposition"], "attachment; filename=" + name);
    EXPECT_EQ(reply.headers["Content-Type"], "application/zip");
    EXPECT_FALSE(std::filesystem::exists(data / "Quorral_logs_010101.zip"));
    // The file name is joined from the first two fields of the source: 742 and 12345 give
    // 742_12345_setup.kvt.
    EXPECT_EQ(test::readFile(data / "logs/device_setups/742_12345_setup.kvt"), "setup-bytes");
    EXPECT_EQ(test::readFile(data / "logs/database.db"), "catalogue");
    EXPECT_TRUE(test::readFile(data / "logs/system_info.txt").starts_with("=== System Information ===\n\nDate and Time: "));
    EXPECT_TRUE(log.contains("INFO - Saved setup file for device 12345"));
    EXPECT_TRUE(log.contains("ERROR - Error downloading setup for device 23456: no answer"));

    // The members, read from the archive's local headers.
    const std::string zip = test::readFile(data / name);
    std::vector<std::string> members;
    // These four bytes open each local file header of a ZIP archive. The next search starts four
    // bytes on, or it would find the same header again.
    for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4)) {
        // The name's length is a little-endian 16-bit number at offset 26 of the header, and the
        // name itself starts at offset 30. The casts keep bytes from 0x80 up from turning
        // negative. For database.db the two bytes are 11 and 0, so the length is 11 | 0 << 8 = 11.
        const auto length = static_cast<unsigned char>(zip[at + 26]) | static_cast<unsigned char>(zip[at + 27]) << 8;
        members.push_back(zip.substr(at + 30, length));
    }
    // Sorting keeps the order in which the archive was written out of the comparison. Device 23456
    // has no member, because its download threw.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"database.db", "debug.log", "device_setups/742_12345_setup.kvt",
                                                 "system_info.txt"}));
    // No working file is left outside the log folder but the archive.
    for (const auto& entry : std::filesystem::directory_iterator(data.path())) {
        EXPECT_TRUE(entry.path().filename() == "logs" || entry.path().filename() == name ||
                    entry.path().filename() == "database.db")
            << entry.path();
    }
}

TEST(SystemInfo, UptimeAndTheLayoutFromProcfs) {
    // 59 seconds stay below a minute, 11045 seconds have no day part, and 86400 + 61 seconds make
    // one day, in the singular. Hours have no leading zero; minutes and seconds have two digits.
    EXPECT_EQ(uptimeText(59), "0:00:59");
    EXPECT_EQ(uptimeText(3 * 3600 + 4 * 60 + 5), "3:04:05");
    EXPECT_EQ(uptimeText(86400 + 61), "1 day, 0:01:01");
    EXPECT_EQ(uptimeText(2 * 86400 + 36000), "2 days, 10:00:00");

    test::TempDir root;
    // 2097152 kB are 2.00 GB and 1048576 kB are 1.00 GB, so half is in use. Usage counted from
    // MemFree would come out near 100%.
    root.write("proc/meminfo", "MemTotal:  2097152 kB\nMemFree: 1 kB\nMemAvailable: 1048576 kB\nSwapTotal: 0 kB\n");
    root.write("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\nbtime 1000\n");
    // Both processors name physical id 0 and core id 0, like two threads of one core, hence one
    // physical and two logical CPUs.
    root.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\nphysical id\t: 0\ncore id\t: 0\n"
                               "processor\t: 1\nphysical id\t: 0\ncore id\t: 0\n");
    SystemInfoSources sources;
    sources.proc = root / "proc";
    sources.sys = root / "sys";
    sources.localAddress = [] { return "10.0.0.7"; };
    sources.loadSample = std::chrono::milliseconds(0);
    const std::string text = systemInfoText(sources);
    for (const char* line : {"\nProcessor: Test CPU\n", "\n=== Memory Information ===\nTotal Memory: 2.00 GB\n",
                             "Available Memory: 1.00 GB\nMemory Usage: 50.0%\nSwap Memory Total: 0.00 GB\n",
                             "\n=== Network Information ===\nLocal IP Address: 10.0.0.7\n\n",
                             "CPU Count (Physical): 1\nCPU Count (Logical): 2\nCPU Usage: 0.0%\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("CPU Frequency"), std::string::npos);  // no cpufreq in the fake sysfs
    // Nothing in the fake root names an interface, so this line needs the machine's own loopback
    // interface.
    EXPECT_NE(text.find("\nInterface: lo\n  IPv4 Address: 127.0.0.1\n"), std::string::npos) << text;

    // Without a MemTotal line the caller gets a text that opens with the error, followed by basic
    // information, and not an exception.
    root.write("proc/meminfo", "nothing\n");
    EXPECT_TRUE(systemInfoText(sources).starts_with("Error collecting system information: no MemTotal in meminfo\n"
                                                    "Basic OS info: "));
}

}  // namespace
}  // namespace quorral
