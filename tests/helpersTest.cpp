/*
 * Checks helpers that find a serial adapter, probe TCP ports, tell a packaged run from a
 * development run, and read a setting from a file or the environment. The surroundings are made up
 * per test: scripted port listings, a temporary folder laid out like sysfs, or sockets that really
 * hold a port. Held ports and changed environment variables are undone when their objects go out
 * of scope, so those lifetimes decide what a helper sees. The port tests use fixed numbers, which
 * must be free on the machine beforehand.
 */
#include "helpers.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace quorral;
using quorral::test::TempDir;

namespace {

// A scripted port listing: the n-th call answers the n-th entry (the last
// one again when the script is used up) and the calls and pauses are counted.
struct ScriptedPorts {
    std::vector<std::vector<SerialPortInfo>> listings;
    int listed = 0;
    std::vector<std::chrono::milliseconds> pauses;

    // The search gets both its port lister and its pause as callbacks, so nothing touches real
    // hardware and no time is spent waiting. At least one listing is needed: with an empty script,
    // at() throws. With two listings, the third call has index 2 cut to 1 and sees the second
    // listing again.
    std::optional<std::string> find(std::string_view vid, std::string_view pid, int retries) {
        return find_ftdi_port(
            vid, pid, retries,
            [this] { return listings.at(std::min<std::size_t>(listed++, listings.size() - 1)); },
            [this](std::chrono::milliseconds d) { pauses.push_back(d); });
    }
};

// One port carries both USB ids and the other carries none, so a search for 0403:6001 can match
// just the first.
const SerialPortInfo adapter{"/dev/ttyUSB3", 0x0403, 0x6001};
const SerialPortInfo builtIn{"/dev/ttyS0", std::nullopt, std::nullopt};

}  // namespace

// A pause falls between two passes and not after the last, so three fruitless passes make two
// pauses. A hit ends the search at once: an adapter seen on the second pass costs two listings and
// one pause. With zero retries the ports are not listed even once, although the adapter is there.
TEST(FindFtdiPort, ListsUpToRetriesTimesWithPausesBetween) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        std::vector<std::vector<SerialPortInfo>> listings;
        int retries;
        std::optional<std::string> found;
        int listed;
        std::size_t pauses;
    } cases[] = {
        {"no adapter", {{builtIn}}, 3, std::nullopt, 3, 2},
        {"adapter at once", {{builtIn, adapter}}, 3, "/dev/ttyUSB3", 1, 0},
        {"adapter plugged late", {{builtIn}, {adapter}}, 3, "/dev/ttyUSB3", 2, 1},
        {"no retries", {{adapter}}, 0, std::nullopt, 0, 0},
        {"single pass", {{}}, 1, std::nullopt, 1, 0},
    };
    for (const auto& c : cases) {
        ScriptedPorts ports{c.listings};
        EXPECT_EQ(ports.find("0403", "6001", c.retries), c.found) << c.name;
        EXPECT_EQ(ports.listed, c.listed) << c.name;
        // Comparing whole vectors checks the number of pauses and the length of each in one step.
        EXPECT_EQ(ports.pauses, std::vector<std::chrono::milliseconds>(c.pauses, 500ms)) << c.name;
    }
}

// The wanted ids are matched without regard to letter case, so "60AF" finds 0x60af, but they need
// all four digits, so "403" finds nothing. Both ids must match on the same port: in the last row
// the vendor fits two ports and the product a third, and that is no hit.
TEST(FindFtdiPort, ComparesIdsAsLowerCaseFourDigitHex) {
    const std::vector<SerialPortInfo> listing{
        builtIn,
        {"/dev/ttyUSB0", 0, 0x6001},       // a zero vendor id counts as missing
        {"/dev/ttyUSB1", 0x0403, std::nullopt},
        {"/dev/ttyACM0", 0x0403, 0x60af},
        {"/dev/ttyUSB2", 0x1a86, 0x7523},
    };
    const struct {
        const char* vid;
        const char* pid;
        std::optional<std::string> found;
    } cases[] = {
        {"0403", "60AF", "/dev/ttyACM0"},
        {"1A86", "7523", "/dev/ttyUSB2"},
        {"403", "60af", std::nullopt},
        {"0000", "6001", std::nullopt},
        {"0403", "6001", std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedPorts ports{{listing}};
        EXPECT_EQ(ports.find(c.vid, c.pid, 1), c.found) << c.vid << ":" << c.pid;
    }
}

// The lister has to follow a port's device link and climb from there until it meets the id files.
// Here the first folder with ids is 1-2, giving 0403:6001; climbing on to the root hub would give
// 1d6b:0002 instead.
TEST(ListSerialPorts, ReadsUsbIdsFromTheNearestUsbDeviceFolder) {
    TempDir sysfs;
    const fs::path usbDevice = sysfs.path() / "devices/pci0000:00/usb1/1-2";
    sysfs.write("devices/pci0000:00/usb1/idVendor", "1d6b\n");  // the root hub above it
    sysfs.write("devices/pci0000:00/usb1/idProduct", "0002\n");
    sysfs.write("devices/pci0000:00/usb1/1-2/idVendor", "0403\n");
    sysfs.write("devices/pci0000:00/usb1/1-2/idProduct", "6001\n");
    // Neither the port folder nor the interface folder 1-2:1.0 gets id files, so the ids are found
    // two levels above the link's target.
    fs::create_directories(usbDevice / "1-2:1.0/ttyUSB0");
    fs::create_directories(sysfs.path() / "devices/platform/serial8250/tty/ttyS0");
    fs::create_directories(sysfs.path() / "class/tty/ttyUSB0");
    fs::create_directories(sysfs.path() / "class/tty/ttyS0");
    fs::create_directories(sysfs.path() / "class/tty/tty0");  // a virtual terminal: no device
    fs::create_directory_symlink(usbDevice / "1-2:1.0/ttyUSB0", sysfs.path() / "class/tty/ttyUSB0/device");
    // This port has a device but no id files above it, so it is expected in the list with both ids
    // unset. The virtual terminal gets no link and is expected to be left out.
    fs::create_directory_symlink(sysfs.path() / "devices/platform/serial8250",
                                 sysfs.path() / "class/tty/ttyS0/device");

    const auto ports = listSerialPorts(sysfs.path());
    // An assertion is used here because the lines below index both entries. They also fix the
    // order: ttyS0 comes before ttyUSB0.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].device, "/dev/ttyS0");
    EXPECT_EQ(ports[0].vid, std::nullopt);
    EXPECT_EQ(ports[0].pid, std::nullopt);
    EXPECT_EQ(ports[1].device, "/dev/ttyUSB0");
    EXPECT_EQ(ports[1].vid, 0x0403);
    EXPECT_EQ(ports[1].pid, 0x6001);

    // A root without the class folder gives an empty list, not an exception.
    EXPECT_TRUE(listSerialPorts(sysfs.path() / "missing").empty());
}

namespace {

// Holds a TCP port the way another program would: bound and listening.
class HeldPort {
public:
    // The steps are spelled out because the acceptor's endpoint constructor would also turn on
    // address reuse, which is left at the system default here. A failing step throws, so a
    // constructed object really holds the port.
    HeldPort(const char* address, int port) : acceptor_(context_) {
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4(address),
                                                      static_cast<unsigned short>(port));
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
    }

private:
    // Declared before the acceptor, which is built on it and must be destroyed first.
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace

TEST(IsPortFree, APortHeldOnAnyAddressIsTaken) {
    const struct {
        const char* heldOn;  // nullptr: nobody holds the port
        bool free;
    } cases[] = {
        {nullptr, true},
        {"0.0.0.0", false},
        {"127.0.0.1", false},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that the port is released before the next row binds it
        // again.
        std::unique_ptr<HeldPort> held;
        if (c.heldOn != nullptr) held = std::make_unique<HeldPort>(c.heldOn, 8100);
        EXPECT_EQ(is_port_free(8100), c.free) << (c.heldOn ? c.heldOn : "free");
    }
    // The check itself holds nothing afterwards.
    EXPECT_TRUE(is_port_free(8100));
    // A real bind proves that the check left no socket behind, independently of what the check
    // itself reports.
    EXPECT_NO_THROW(HeldPort("0.0.0.0", 8100));
}

TEST(IsPortFree, APortLeftOnlyToConnectionsInTimeWaitIsFree) {
    // A server that closes a served connection first leaves it in TIME-WAIT
    // on its own port, as the API server does after every reply.
    boost::asio::io_context context;
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 8102);
    {
        boost::asio::ip::tcp::acceptor acceptor(context, endpoint);
        boost::asio::ip::tcp::socket client(context);
        // The connection completes in the listen queue, so connecting before accepting does not
        // block this single thread.
        client.connect(endpoint);
        auto served = acceptor.accept();
        // The side that closes first is the one that ends in TIME-WAIT, so the served socket must
        // close before the client does.
        served.close();
        char byte;
        boost::system::error_code ec;
        // Reading to the end of the stream confirms that the server's close has arrived. The
        // client closes at the end of the block, which completes the shutdown, and the acceptor
        // goes after it, so no listener is left when the port is checked.
        client.read_some(boost::asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, boost::asio::error::eof);
    }
    EXPECT_TRUE(is_port_free(8102));
}

// The search from 80 jumps to 3000 and counts up from there, while the search from 8000 tries 8001
// and then 8002. A free start is returned silently, even if the port after it is taken. Binding
// port 80 needs the right to use low ports; where the system refuses it, HeldPort throws.
TEST(GetAvailablePort, SkipsTakenPortsAndAnnouncesTheSubstitute) {
    const struct {
        int start;
        std::vector<int> held;
        int port;
        const char* output;
    } cases[] = {
        {80, {80}, 3000, "Warning. 80 is unavailable using 3000 instead.\n"},
        {80, {80, 3000}, 3001, "Warning. 80 is unavailable using 3001 instead.\n"},
        {8000, {8000, 8001}, 8002, "Warning. 8000 is unavailable using 8002 instead.\n"},
        {8000, {8001}, 8000, ""},
        {65534, {65534}, 65535, "Warning. 65534 is unavailable using 65535 instead.\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<HeldPort>> held;
        for (int port : c.held) held.push_back(std::make_unique<HeldPort>("127.0.0.1", port));
        std::ostringstream out;
        EXPECT_EQ(get_available_port(c.start, out), c.port) << c.start;
        EXPECT_EQ(out.str(), c.output) << c.start;
    }
}

// The first start is the last valid port, which is held, and the other two lie beyond the range.
// All three must end in the same error, with no substitute announced.
TEST(GetAvailablePort, FailsWhenNoPortUpTo65535IsFree) {
    HeldPort held("0.0.0.0", 65535);
    for (int start : {65535, 65536, 70000}) {
        std::ostringstream out;
        try {
            get_available_port(start, out);
            ADD_FAILURE() << start << ": no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "No available ports found") << start;
        }
        EXPECT_EQ(out.str(), "") << start;
    }
}

// The path is searched for "test" as plain lower-case text, not as a folder name:
// "/srv/latest/quorral" counts as a development run because "latest" contains it, while
// "/home/Test/quorral" does not. An empty path counts as packaged.
TEST(IsRunningAsExecutable, OnlyLaunchPathsContainingTestAreDevelopmentRuns) {
    const struct {
        const char* launchPath;
        bool packaged;
    } cases[] = {
        {"/opt/quorral/quorral", true},
        {"quorral", true},
        {"", true},
        {"/usr/lib/quorral/quorral.py", true},
        {"/home/Test/quorral", true},
        {"build/test/quorral", false},
        {"./quorral_tests", false},
        {"/srv/latest/quorral", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_running_as_executable(c.launchPath), c.packaged) << c.launchPath;
}

// The bundle is found by going up from the resolved executable: MacOS, Contents, Quorral.app. The
// second argument is a link in both rounds, so the result depends on resolving it and not on how
// the program was launched. The assets lie beside the executable, inside the bundle.
TEST(RunLocation, PackagedMacProgramLiesInItsBundle) {
    TempDir dir;
    const fs::path executable = dir.write("Quorral.app/Contents/MacOS/Quorral", "");
    fs::create_symlink(executable, dir.path() / "link");
    for (const fs::path& launch : {executable, dir.path() / "link"}) {
        EXPECT_EQ(getExecutedPath(launch.string(), dir.path() / "link", "darwin"), dir.path() / "Quorral.app")
            << launch;
        EXPECT_EQ(getAssetsPath(launch.string(), dir.path() / "link"), executable.parent_path()) << launch;
    }
}

// The bare launch name says nothing about the folder, so the location has to come from the second
// argument, with its link resolved.
TEST(RunLocation, PackagedProgramElsewhereIsItsExecutableFile) {
    TempDir dir;
    const fs::path executable = dir.write("opt/quorral/quorral", "");
    fs::create_symlink(executable, dir.path() / "quorral");
    EXPECT_EQ(getExecutedPath("quorral", dir.path() / "quorral", "linux"), executable);
    EXPECT_EQ(getAssetsPath("quorral", dir.path() / "quorral"), executable.parent_path());
}

TEST(RunLocation, DevelopmentRunUsesTheSourceTree) {
    const fs::path sourceAssets = fs::canonical(QUORRAL_SOURCE_ASSETS);
    EXPECT_EQ(getAssetsPath("build/test/tests/quorral_tests", "/opt/quorral/quorral"), sourceAssets);
    // The launch path alone makes this a development run. The system is given as "darwin", yet no
    // bundle is looked for, and the packaged path passed beside it has no influence.
    const fs::path executed = getExecutedPath("build/test/tests/quorral_tests", "/opt/quorral/quorral", "darwin");
    EXPECT_EQ(executed, sourceAssets.parent_path() / "src" / "helpers.cpp");
    EXPECT_TRUE(fs::exists(executed));
}

namespace {

// Sets or clears one process environment variable for the life of the
// object and restores the former state afterwards.
class EnvVar {
public:
    // The former value is copied before the change, since the pointer from getenv may not survive
    // setenv. A null value removes the variable, whereas an empty string sets it to empty.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // Unset is kept apart from empty, so that restoring does not create a variable that did not
    // exist.
    std::optional<std::string> old_;
};

}  // namespace

// A line counts if it starts with the name, so GX580_SERIAL_OLD=B2 answers for GX580_SERIAL, while
// an "export" line does not count. The value runs from the first "=" to the next, which turns
// "A1=7" into "A1"; blanks and a carriage return around it are dropped, quotes are kept. The first
// such line settles the matter: an empty value stays empty, and a line without "=" hands over to
// the environment even if a later line has a value.
TEST(GetEnvVariable, FirstLineBeginningWithTheNameDecidesElseTheProcessEnvironment) {
    const struct {
        const char* name;
        const char* file;  // nullptr: no file
        const char* environment;  // nullptr: not set
        const char* value;
    } cases[] = {
        {"plain", "GX580_SERIAL=A17\n", "E9", "A17"},
        {"blanks around =", "GX580_SERIAL = A17\n", nullptr, "A17"},
        {"quoted", "GX580_SERIAL=\"A17\"\n", nullptr, "\"A17\""},
        {"second =", "GX580_SERIAL=A1=7\n", nullptr, "A1"},
        {"empty value", "GX580_SERIAL=\nGX580_SERIAL=A17\n", "E9", ""},
        {"export line", "export GX580_SERIAL=A17\n", "E9", "E9"},
        {"longer name first", "GX580_SERIAL_OLD=B2\nGX580_SERIAL=A17\n", nullptr, "B2"},
        {"line without =", "GX580_SERIAL\nGX580_SERIAL=A17\n", "E9", "E9"},
        {"comments and CR LF", "# GX580_SERIAL=X\r\n\r\nPATH=/bin\r\nGX580_SERIAL=A17 \r\n", nullptr, "A17"},
        {"no line", "PATH=/bin\n", "E9", "E9"},
        {"no file", nullptr, "E9", "E9"},
        {"no file, empty variable", nullptr, "", ""},
        {"nothing anywhere", nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path file = c.file != nullptr ? dir.write("environment", c.file) : dir.path() / "environment";
        EnvVar env("GX580_SERIAL", c.environment);
        EXPECT_EQ(get_env_variable("GX580_SERIAL", file), c.value) << c.name;
    }
}

TEST(GetEnvVariable, AnUnreadableFileLeavesTheProcessEnvironmentToDecide) {
    TempDir dir;
    // A folder at the file's place exists but cannot be read as text, which must count like a
    // missing file and not raise an error.
    fs::create_directory(dir.path() / "environment");
    EnvVar env("GX580_SERIAL", "E9");
    EXPECT_EQ(get_env_variable("GX580_SERIAL", dir.path() / "environment"), "E9");
}
