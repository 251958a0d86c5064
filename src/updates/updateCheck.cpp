/*
 * Compares the installed version with the one in the update server's manifest and words the result
 * for the program. Requests for the manifest go through manifest(), which asks the cache first,
 * then fetches and parses update.json and stores either the object or the failure. operator()
 * decides whether an update exists and throws when it cannot tell, while the plain getters fall
 * back to default values. The list of critical versions is a separate request that is not cached.
 */
#include "updates/updateCheck.h"

#include "constants.h"
#include "logger.h"
#include "common/requestJson.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace quorral {

namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Built at the first call and kept for the life of the process, so later changes to the constants
// are not picked up. The initialisation of a local static is thread-safe.
std::shared_ptr<const UpdateSource> installationSource() {
    static const auto source = std::make_shared<const UpdateSource>(UpdateSource::installation());
    return source;
}

std::shared_ptr<ManifestCache> processCache() {
    static const auto cache = std::make_shared<ManifestCache>();
    return cache;
}

// Lines split at LF, CR LF or CR; a final line break adds no empty line.
std::vector<std::string> splitLines(const std::string& text) {
    // "a\r\nb\n" gives "a" and "b"; an empty line in the middle is kept as an empty text.
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(line);
            line.clear();
            // Skips the LF of a CR LF pair, which would otherwise count as a second, empty line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

UpdateSource UpdateSource::installation() {
    UpdateSource source;
    source.baseUrl = constants().updateServerURL;
    source.installedVersion = constants().installedVersion;
    source.fetch = updateServerFetcher();
    source.clock = wallSeconds;
    return source;
}

// Gives the stored manifest while it is within its lifetime, else a recent failure, else neither,
// which tells the caller to fetch.
ManifestCache::Found ManifestCache::fresh(double now) const {
    std::lock_guard lock(mutex_);
    Found found;
    if (updateValObject && now - lastUpdateCheck.value_or(0) < lifetimeSeconds) {
        found.manifest = updateValObject;
    } else if (lastFailure && now >= lastFailureAt && now - lastFailureAt < failureSeconds) {
        // A failure dated later than now, as after the clock was set back, does not count, so it
        // cannot hold off requests until the clock catches up.
        found.failure = lastFailure;
    }
    return found;
}

void ManifestCache::store(Json manifest, double at) {
    std::lock_guard lock(mutex_);
    updateValObject = std::move(manifest);
    lastUpdateCheck = at;
    // A success ends the waiting time of an earlier failure.
    lastFailure.reset();
}

// Leaves an older manifest in place; fresh still judges that by its own age.
void ManifestCache::storeFailure(std::string failure, double at) {
    std::lock_guard lock(mutex_);
    lastFailure = std::move(failure);
    lastFailureAt = at;
}

// Objects made this way share one source and one cache, so making a new one does not cause a new
// request.
updateCheck::updateCheck() : updateCheck(installationSource(), processCache()) {}

updateCheck::updateCheck(std::shared_ptr<const UpdateSource> source, std::shared_ptr<ManifestCache> cache)
    : source_(std::move(source)), cache_(std::move(cache)) {}

// Reads the first word and ignores the rest: " 1.10.2 beta" gives {1, 10, 2}. A text without a
// word throws, and so does a word with anything but digits between its dots, such as "v1.2".
std::vector<long long> updateCheck::parseVersion(const std::string& version) {
    std::size_t start = 0;
    while (start < version.size() && isSpace(version[start])) ++start;
    std::size_t end = start;
    while (end < version.size() && !isSpace(version[end])) ++end;
    const std::string word = version.substr(start, end - start);
    if (word.empty()) throw std::invalid_argument("No version in '" + version + "'");
    std::vector<long long> parts;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t dot = word.find('.', pos);
        const std::string piece = word.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        // An empty piece comes from "1..2" or "1.". Up to 18 digits always fit in a long long, so
        // stoll below cannot overflow.
        if (piece.empty() || piece.size() > 18) throw std::invalid_argument("Invalid version '" + word + "'");
        for (char c : piece) {
            if (c < '0' || c > '9') throw std::invalid_argument("Invalid version '" + word + "'");
        }
        parts.push_back(std::stoll(piece));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return parts;
}

// Gives 1, 0 or -1 for a newer than, equal to or older than b. Parts compare as numbers, so 1.9 is
// older than 1.10. The arguments are copies because the shorter one is filled up with zeros, which
// makes 1.2 equal to 1.2.0.
int updateCheck::compare_versions(std::vector<long long> a, std::vector<long long> b) {
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0);
    b.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

// Refuses a version written as a JSON number instead of converting it: 2.10 as a number equals
// 2.1.
std::string versionTextOf(const Json& value) {
    if (!value.is_string()) throw std::invalid_argument("The offered version is not a text");
    return value.get<std::string>();
}

bool updateCheck::configured() const { return !source_->baseUrl.empty(); }

bool updateCheck::operator()() const {
    // Without an update server there is nothing to ask; start-up said so once.
    if (!configured()) throw std::runtime_error("Error checking update");
    try {
        // Parsed before the manifest is asked for, so an unreadable installed version fails
        // without a request.
        const auto installed = parseVersion(source_->installedVersion);
        std::string failure;
        const auto found = manifest(failure);
        if (!found) throw std::runtime_error(failure);
        const auto version = found->find("version");
        // A manifest without a version counts as 0.0.0, which no installed version is below, so
        // the answer is "no update".
        const auto offered = parseVersion(versionTextOf(version == found->end() ? Json("0.0.0") : *version));
        return compare_versions(installed, offered) == -1;
    } catch (const std::exception& e) {
        // The log gets the real reason; callers get the same fixed text for each failure.
        logger().error("update check call", e.what());
        throw std::runtime_error("Error checking update");
    }
}

// Returns the manifest, or nothing with the reason in failure. The cache locks only its own reads
// and writes, not the request, so two threads that find it stale may both fetch, and the later
// store wins.
std::optional<Json> updateCheck::manifest(std::string& failure) const {
    if (!configured()) {
        failure = "No update server is configured";
        return std::nullopt;
    }
    const auto cached = cache_->fresh(source_->clock());
    if (cached.manifest) return cached.manifest;
    if (cached.failure) {
        // The addition goes to the caller's text only; the stored failure stays as it was, so
        // repeated calls do not lengthen it.
        failure = *cached.failure + " (within the last minute)";
        return std::nullopt;
    }
    try {
        const std::string body = source_->fetch(source_->baseUrl + "/update.json", requestTimeout);
        Json parsed = readRequestJson(body);
        if (parsed.is_object()) {
            // The clock is read again, so the lifetime counts from the arrival of the reply. Only
            // objects are stored, which lets getValue look up members without a check.
            cache_->store(parsed, source_->clock());
            return parsed;
        }
        failure = "Update JSON is not a dictionary";
        logger().error(failure);
    } catch (const std::exception& e) {
        failure = std::string("Unexpected error: ") + e.what();
        logger().error(failure);
    }
    // Reached by exceptions and by replies that are not objects, so both hold off the next request
    // for a while.
    cache_->storeFailure(failure, source_->clock());
    return std::nullopt;
}

// A failure gives an empty object, which makes the getters below return their defaults.
Json updateCheck::getJson() const {
    std::string failure;
    return manifest(failure).value_or(Json::object());
}

Json updateCheck::getValue(const std::string& key, const Json& error) const {
    const Json manifest = getJson();
    const auto it = manifest.find(key);
    return it == manifest.end() ? error : *it;
}

Json updateCheck::getVersion() const { return getValue("version", "0.0.0"); }
Json updateCheck::getChangelog() const { return getValue("notes", "---"); }
Json updateCheck::getDate() const { return getValue("date", "2000-01-01"); }

// Throws like operator() when the check fails, so "available": false means that the check
// succeeded. The getters ask for the manifest again, normally served from the cache that
// operator() has just used.
Json updateCheck::get() const {
    if (!(*this)()) return Json{{"available", false}};
    Json info{{"available", true}};
    info["date"] = getDate();
    info["changelog"] = getChangelog();
    info["version"] = getVersion();
    info["critical"] = isCritical();
    return info;
}

bool updateCheck::isCritical() const {
    if (!configured()) return false;
    try {
        const std::string body = source_->fetch(source_->baseUrl + "/criticalVersions.txt", requestTimeout);
        for (const auto& line : splitLines(body)) {
            const auto installed = parseVersion(source_->installedVersion);
            if (compare_versions(installed, parseVersion(line)) == -1) return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

std::string updateCheck::getStatusMessage() const {
    if (!configured()) return "Unable to check for updates";
    try {
        // isCritical makes its own request, and does so only when an update exists.
        if ((*this)()) return isCritical() ? "Important update available" : "Update available";
        return "You have the latest app version";
    } catch (const std::exception& e) {
        // operator() has already logged the cause; the exception caught here carries only its
        // general text.
        logger().error(std::string("Error in getStatusMessage: ") + e.what());
        return "Unable to check for updates";
    }
}

}  // namespace quorral
