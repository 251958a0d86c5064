/*
 * Tests the update check against a fake server held in memory, with a clock the test moves by
 * hand. A FakeServer supplies the fetch and clock functions of an UpdateSource, and the checker
 * built on it keeps the fetched manifest in a ManifestCache. Request counts show whether an answer
 * came from the cache or the server. The tests cover version comparison, how long good and failed
 * answers are kept, and how failures reach the caller, the status message and the log.
 */
#include "updates/updateCheck.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace quorral;
using quorral::test::CapturedLog;

namespace {

// An update server of texts by path; a missing path fails like a server
// that cannot be reached. Counts the requests per path.
struct FakeServer {
    std::map<std::string, std::string> files;
    std::map<std::string, int> requests;
    // Seconds, set by the tests; cache ages are measured against it.
    double now = 1000;

    // The source's functions capture this object, so the server must outlive the checker. Without
    // a cache argument each checker starts with an empty one.
    std::shared_ptr<updateCheck> checker(const std::string& installed,
                                         std::shared_ptr<ManifestCache> cache = std::make_shared<ManifestCache>()) {
        auto source = std::make_shared<UpdateSource>();
        source->baseUrl = "https://updates.test/q";
        source->installedVersion = installed;
        source->clock = [this] { return now; };
        source->fetch = [this](const std::string& url, std::chrono::milliseconds timeout) {
            EXPECT_EQ(timeout, std::chrono::milliseconds(4000));
            // Cutting off the base address leaves the path, such as "/update.json", used as the
            // key in both maps.
            const std::string path = url.substr(std::string("https://updates.test/q").size());
            // Counted before the lookup, so failed requests are included.
            ++requests[path];
            const auto it = files.find(path);
            if (it == files.end()) throw std::runtime_error("Connection refused");
            return it->second;
        };
        return std::make_shared<updateCheck>(source, cache);
    }
};

}  // namespace

// Missing parts count as zero, so 1.2 equals 1.2.0. Parts compare as numbers, so 1.9.0 is below
// 1.10.0, and text after the first word is ignored, as in "2.0.0 beta".
TEST(UpdateCheck, VersionsAreComparedNumberByNumberOnTheirFirstWord) {
    struct Case {
        std::string installed, offered;
        int expected;
    } cases[] = {
        {"1.2", "1.2.0", 0},     {"1.2", "1.2.1", -1},   {"1.9.0", "1.10.0", -1}, {"2.0.0 beta", "1.9", 1},
        {"01.2", "1.2", 0},      {"\n 1.4.2\nmore", "1.4.3", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updateCheck::compare_versions(updateCheck::parseVersion(c.installed),
                                                updateCheck::parseVersion(c.offered)),
                  c.expected)
            << c.installed << " vs " << c.offered;
    }
    // Empty parts and parts with letters are rejected with an exception instead of being read as
    // zero.
    for (const char* bad : {"", "  ", "1..2", ".1", "1.", "3rc1", "---", "1.4.2.a1"}) {
        EXPECT_THROW(updateCheck::parseVersion(bad), std::invalid_argument) << bad;
    }
}

TEST(UpdateCheck, AnswersNewerCriticalOrNothingAndAsksTheManifestOncePerHalfHour) {
    CapturedLog log;
    FakeServer server;
    server.files["/update.json"] = R"({"version": "99.0.0 beta", "notes": "n", "date": "2030-01-01"})";
    // The first line ends in CRLF and the second in LF, and the offered version must still match
    // its entry.
    server.files["/criticalVersions.txt"] = "1.0.0\r\n99.0.0\n";
    const auto check = server.checker("1.4.2");
    EXPECT_EQ(check->get(), (Json{{"available", true}, {"date", "2030-01-01"}, {"changelog", "n"},
                                  {"version", "99.0.0 beta"}, {"critical", true}}));
    EXPECT_EQ(check->getStatusMessage(), "Important update available");
    // 1799 seconds after the fetch the cached manifest still serves; one more second makes it 1800
    // and brings a new request.
    server.now += 1799;
    EXPECT_TRUE((*check)());
    EXPECT_EQ(server.requests["/update.json"], 1);
    // The two requests come from get() and getStatusMessage(); the call in between these checks
    // needs only the manifest.
    EXPECT_EQ(server.requests["/criticalVersions.txt"], 2);  // never cached
    server.now += 1;
    EXPECT_TRUE((*check)());
    EXPECT_EQ(server.requests["/update.json"], 2);

    // An empty line ends the list; a failed list is not critical.
    server.files["/criticalVersions.txt"] = "1.0.0\n\n99.0.0\n";
    EXPECT_EQ(check->getStatusMessage(), "Update available");
    server.files.erase("/criticalVersions.txt");
    EXPECT_FALSE(check->isCritical());
}

TEST(UpdateCheck, AFailedCheckFailsAndIsRememberedForAMinute) {
    CapturedLog log;
    FakeServer server;
    const auto check = server.checker("1.4.2");
    // No answer, a body that is no JSON, JSON that is not an object: each
    // takes the failed-check path, never "the latest version".
    const std::pair<const char*, const char*> failures[] = {
        {nullptr, "ERROR - Unexpected error: Connection refused"},
        {"<html>502</html>", "ERROR - Unexpected error: "},
        {"[1, 2]", "ERROR - Update JSON is not a dictionary"},
    };
    for (const auto& [body, logged] : failures) {
        // The first case leaves the path without an entry, so the fetch itself throws; the later
        // ones replace the body.
        if (body) server.files["/update.json"] = body;
        EXPECT_THROW(check->get(), std::runtime_error) << (body ? body : "no answer");
        EXPECT_TRUE(log.contains(logged)) << logged;
        EXPECT_EQ(check->getStatusMessage(), "Unable to check for updates");
        // After a failure the accessors return neutral values, an empty object and version 0.0.0,
        // while get() and the call operator throw.
        EXPECT_EQ(check->getJson(), Json::object());
        EXPECT_EQ(check->getVersion(), "0.0.0");
        const int asked = server.requests["/update.json"];
        // At 59 seconds the remembered failure is thrown without a request, and at 60 the server
        // is asked again.
        server.now += 59;
        EXPECT_THROW((*check)(), std::runtime_error);
        EXPECT_EQ(server.requests["/update.json"], asked);  // remembered
        server.now += 1;
        EXPECT_THROW((*check)(), std::runtime_error);
        EXPECT_EQ(server.requests["/update.json"], asked + 1);  // asked again after a minute
        // The retry above was remembered too, so another minute has to pass before the next body
        // is fetched.
        server.now += 60;
    }
    EXPECT_TRUE(log.contains("ERROR - Error in getStatusMessage: Error checking update"));
    EXPECT_FALSE(log.contains("latest"));

    // Once the server answers, the manifest counts at the next read after the minute.
    server.files["/update.json"] = R"({"version": "1.4.2"})";
    EXPECT_EQ(check->get(), (Json{{"available", false}}));
    EXPECT_EQ(check->getStatusMessage(), "You have the latest app version");

    // The good manifest is kept for 1800 seconds, so the clock must pass that before the new body
    // is seen.
    server.now += 1800;
    server.files["/update.json"] = R"({"version": null, "notes": null})";
    // A null version counts as a failed check, not as having no update.
    EXPECT_THROW(check->get(), std::runtime_error);
    EXPECT_EQ(check->getStatusMessage(), "Unable to check for updates");

    // An installed version that does not parse fails before any request.
    FakeServer other;
    const auto broken = other.checker("---");
    EXPECT_EQ(broken->getStatusMessage(), "Unable to check for updates");
    // No request at all shows that the installed version is parsed before the server is contacted.
    EXPECT_TRUE(other.requests.empty());
}

TEST(UpdateCheck, WithoutAnUpdateServerNothingIsAskedOrLogged) {
    CapturedLog log;
    FakeServer server;
    auto source = std::make_shared<UpdateSource>();
    // baseUrl is left unset, which is what makes configured() return false below.
    source->installedVersion = "1.4.2";
    source->clock = [] { return 0.0; };
    source->fetch = [&server](const std::string& url, std::chrono::milliseconds) -> std::string {
        // Counting before the throw reveals a request even if the checker swallows the exception.
        ++server.requests[url];
        throw std::runtime_error("asked");
    };
    const updateCheck check(source, std::make_shared<ManifestCache>());
    EXPECT_FALSE(check.configured());
    EXPECT_EQ(check.getStatusMessage(), "Unable to check for updates");
    EXPECT_THROW(check.get(), std::runtime_error);
    EXPECT_FALSE(check.isCritical());
    EXPECT_EQ(check.getVersion(), "0.0.0");
    EXPECT_TRUE(server.requests.empty());
    // Having no server produces the same message as a failed check, but leaves no line in the log.
    EXPECT_TRUE(log.lines().empty());
}
