#pragma once
// The update check: is a newer version than the installed one offered, is
// it critical, and what the update server says about it. It reads the
// manifest "update.json" (cached process-wide for 1800 s) and the list
// "criticalVersions.txt" (never cached) under the update server's address.
// A check that found no manifest (no answer, a time-out, a body that is not
// a JSON object) has failed: it is remembered for 60 s, during which the
// check fails again without asking. With no update server configured (an
// empty address) the check fails without any request or log line.
// Every operation runs, and blocks, in the caller's thread.
#include "common/json.h"
#include "updates/httpsGet.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorral {

// Where the checker reads from; the process uses the installation's.
struct UpdateSource {
    std::string baseUrl;           // updateServerURL, without a closing "/"
    std::string installedVersion;  // the installed version's text
    TextFetcher fetch;
    std::function<double()> clock;  // wall-clock seconds since the epoch

    static UpdateSource installation();
};

// The manifest cache shared by every checker of one source, with the last
// failed fetch.
class ManifestCache {
public:
    static constexpr double lifetimeSeconds = 1800;
    static constexpr double failureSeconds = 60;
    // A fresh manifest, or else the failure of a fetch less than 60 s ago.
    struct Found {
        std::optional<Json> manifest;
        std::optional<std::string> failure;
    };
    Found fresh(double now) const;
    void store(Json manifest, double at);
    void storeFailure(std::string failure, double at);

private:
    mutable std::mutex mutex_;
    std::optional<Json> updateValObject;
    std::optional<double> lastUpdateCheck;
    std::optional<std::string> lastFailure;
    double lastFailureAt = 0;
};

class updateCheck {
public:
    static constexpr std::chrono::milliseconds requestTimeout{4000};

    // A checker of the installation's update server with the process-wide cache.
    updateCheck();
    updateCheck(std::shared_ptr<const UpdateSource> source, std::shared_ptr<ManifestCache> cache);

    // The first white-space-delimited word split at "."; every piece a
    // decimal number. Throws std::invalid_argument otherwise.
    static std::vector<long long> parseVersion(const std::string& version);
    // 1 when a is newer, -1 when older, 0 when equal (shorter padded with 0).
    static int compare_versions(std::vector<long long> a, std::vector<long long> b);

    // Whether an update server is configured (its address is not empty).
    bool configured() const;
    // Whether an update is available; throws std::runtime_error("Error
    // checking update"), also when no manifest could be had.
    bool operator()() const;
    Json getJson() const;
    Json getValue(const std::string& key, const Json& error = "---") const;
    Json getVersion() const;
    Json getChangelog() const;
    Json getDate() const;
    // {"available": false} or "available", "date", "changelog", "version",
    // "critical"; throws as the call operator does.
    Json get() const;
    bool isCritical() const;
    std::string getStatusMessage() const;

private:
    // The manifest, or none with the reason in `failure`.
    std::optional<Json> manifest(std::string& failure) const;

    std::shared_ptr<const UpdateSource> source_;
    std::shared_ptr<ManifestCache> cache_;
};

// The version text of a manifest value ("0.0.0" for none); throws for a
// value that is not text.
std::string versionTextOf(const Json& value);

}  // namespace quorral
