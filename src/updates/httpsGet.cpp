/*
 * Fetches a reply over libcurl into a string or a file. Both entry points give a Sink its put
 * function and pass it to transfer, which sets up the handle and runs the request; libcurl then
 * calls onData and onProgress with that Sink. The callbacks can stop a transfer only through their
 * return value, and transfer turns the outcome into an HttpsError. An HTTP error page comes back
 * like a normal body, so the caller has to tell it by its content.
 */
#include "updates/httpsGet.h"

#include "common/exitFlag.h"
#include "constants.h"
#include "helpers.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

namespace quorral {

namespace {

// curl_global_init is not thread-safe in every libcurl build, so call_once lets one thread run it
// while others wait.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isHttps(const std::string& url) {
    if (url.size() < 8) return false;
    std::string scheme = url.substr(0, 8);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "https://";
}

// The state of one transfer, shared by transfer and the two callbacks. It must outlive
// curl_easy_perform, which holds a plain pointer to it.
struct Sink {
    std::function<bool(const char*, std::size_t)> put;
    std::uint64_t received = 0;
    std::uint64_t maxBytes = 0;
    bool tooLarge = false;
    const std::atomic<bool>* abort = nullptr;
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // Checked before the block is passed on, so put never sees bytes over the bound. A reply of
    // exactly maxBytes passes; with a bound of 100 and 90 received, a block of 11 is refused.
    if (sink->received + n > sink->maxBytes) {
        sink->tooLarge = true;
        return 0;
    }
    // Any return value other than n makes libcurl end the transfer with a write error.
    if (!sink->put(data, n)) return 0;
    sink->received += n;
    return n;
}

// A result other than 0 makes libcurl give up, which reaches the caller as an HttpsError.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* sink = static_cast<Sink*>(user);
    return sink->abort != nullptr && sink->abort->load() ? 1 : 0;
}

void transfer(const std::string& url, const HttpsOptions& options, Sink& sink) {
    if (!isHttps(url)) throw HttpsError("Not an https address: " + url);
    globalInit();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw HttpsError("The HTTP client cannot be started");
    CURL* h = curl.get();
    char errorText[CURL_ERROR_SIZE] = {0};
    sink.maxBytes = options.maxBytes;
    sink.abort = options.abort;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The check above sees the first address only; these two options hold redirects to https as
    // well.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
    // Keeps libcurl from using signals for its time-outs, which is needed in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // Without this libcurl does not call onProgress, and the abort flag would go unseen.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    if (options.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    // With a stallLimit of 30, connecting may take 30 seconds, and later the transfer ends once it
    // stays below 1 byte per second for 30 seconds.
    if (options.stallLimit.count() > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.stallLimit.count()));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallLimit.count()));
    }
    const CURLcode rc = curl_easy_perform(h);
    // Looked at before rc, since a refused block also shows up as a general write error that would
    // hide the real reason.
    if (sink.tooLarge) throw HttpsError("The reply from " + url + " is longer than " + std::to_string(options.maxBytes) + " bytes");
    if (rc != CURLE_OK) {
        std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
        throw HttpsError(text);
    }
}

}  // namespace

std::string httpsGet(const std::string& url, const HttpsOptions& options) {
    std::string body;
    Sink sink;
    sink.put = [&body](const char* data, std::size_t n) {
        body.append(data, n);
        return true;
    };
    transfer(url, options, sink);
    return body;
}

std::uint64_t httpsGetToFile(const std::string& url, const std::filesystem::path& file, const HttpsOptions& options) {
    // Opening empties the file before the request starts, so after a failed transfer it is empty
    // or holds part of the reply.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw HttpsError("Cannot write " + file.string());
    Sink sink;
    sink.put = [&out](const char* data, std::size_t n) {
        out.write(data, static_cast<std::streamsize>(n));
        return static_cast<bool>(out);
    };
    transfer(url, options, sink);
    // Buffered bytes may be written only now, so a full disk can first show here.
    out.close();
    if (!out) throw HttpsError("Cannot write " + file.string());
    return sink.received;
}

std::filesystem::path updateServerCAFile() {
    const Json& installation = constants().installation;
    const auto it = installation.find("updateServerCA");
    if (it == installation.end() || !it->is_string() || it->get<std::string>().empty()) return {};
    // An absolute path in the setting would replace the asset folder, as the path operator / works
    // that way.
    return getAssetsPath() / it->get<std::string>();
}

TextFetcher updateServerFetcher() {
    return [](const std::string& url, std::chrono::milliseconds timeout) {
        HttpsOptions options;
        options.timeout = timeout;
        // Looked up for each request, not once when the fetcher is made.
        options.caFile = updateServerCAFile();
        // The program's exit ends a request under way (start-up waits for
        // the update status on a silent server).
        options.abort = &exitFlagAtomic();
        return httpsGet(url, options);
    };
}

}  // namespace quorral
