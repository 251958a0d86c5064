#include "updates/updateCheck.h"

#include "constants.h"
#include "logger.h"
#include "requestJson.h"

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
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(line);
            line.clear();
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

std::optional<Json> ManifestCache::fresh(double now) const {
    std::lock_guard lock(mutex_);
    if (!updateValObject) return std::nullopt;
    if (now - lastUpdateCheck.value_or(0) < lifetimeSeconds) return updateValObject;
    return std::nullopt;
}

void ManifestCache::store(Json manifest, double at) {
    std::lock_guard lock(mutex_);
    updateValObject = std::move(manifest);
    lastUpdateCheck = at;
}

updateCheck::updateCheck() : updateCheck(installationSource(), processCache()) {}

updateCheck::updateCheck(std::shared_ptr<const UpdateSource> source, std::shared_ptr<ManifestCache> cache)
    : source_(std::move(source)), cache_(std::move(cache)) {}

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

int updateCheck::compare_versions(std::vector<long long> a, std::vector<long long> b) {
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0);
    b.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

std::string versionTextOf(const Json& value) {
    if (!value.is_string()) throw std::invalid_argument("The offered version is not a text");
    return value.get<std::string>();
}

bool updateCheck::operator()() const {
    try {
        const auto installed = parseVersion(source_->installedVersion);
        const auto offered = parseVersion(versionTextOf(getVersion()));
        return compare_versions(installed, offered) == -1;
    } catch (const std::exception& e) {
        logger().error("update check call", e.what());
        throw std::runtime_error("Error checking update");
    }
}

Json updateCheck::getJson() const {
    if (auto cached = cache_->fresh(source_->clock())) return *cached;
    try {
        const std::string body = source_->fetch(source_->baseUrl + "/update.json", requestTimeout);
        Json parsed = readRequestJson(body);
        if (!parsed.is_object()) {
            logger().error("Update JSON is not a dictionary");
            return Json::object();
        }
        cache_->store(parsed, source_->clock());
        return parsed;
    } catch (const std::exception& e) {
        logger().error(std::string("Unexpected error: ") + e.what());
        return Json::object();
    }
}

Json updateCheck::getValue(const std::string& key, const Json& error) const {
    const Json manifest = getJson();
    const auto it = manifest.find(key);
    return it == manifest.end() ? error : *it;
}

Json updateCheck::getVersion() const { return getValue("version", "0.0.0"); }
Json updateCheck::getChangelog() const { return getValue("notes", "---"); }
Json updateCheck::getDate() const { return getValue("date", "2000-01-01"); }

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
    try {
        if ((*this)()) return isCritical() ? "Important update available" : "Update available";
        return "You have the latest app version";
    } catch (const std::exception& e) {
        logger().error(std::string("Error in getStatusMessage: ") + e.what());
        return "Unable to check for updates";
    }
}

}  // namespace quorral
