#include "UserInterface/webui/apiForward.h"

#include "UserInterface/forwardProof.h"
#include "common/boundedFile.h"
#include "logger.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quorral {

namespace {

using Clock = std::chrono::steady_clock;

// The longest wait for the API before the forward looks again.
constexpr std::chrono::milliseconds lookEvery{250};
// The smallest window: a piece of the body as curl hands it on fits in it.
constexpr std::size_t smallestWindow = 64 * 1024;
// The receive buffer of the API's connection: what the system holds of the
// API's reply beyond the window while the browser takes nothing.
constexpr int receiveBufferBytes = 256 * 1024;

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool hopByHop(std::string_view name) {
    static constexpr std::array<std::string_view, 5> names{"Content-Length", "Transfer-Encoding", "Connection",
                                                           "Keep-Alive", "Expect"};
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equalsIgnoringCase(n, name); });
}

using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// One forwarded post and the API's reply, read over curl's multi interface
// only as far as the reader asks: a piece that does not fit pauses the
// transfer (curl keeps it and reads nothing more from the API) until there
// is room for it. Going away closes the API's connection.
class ApiReply final : public ReplyStream {
public:
    explicit ApiReply(const ForwardTarget& target)
        : ReplyStream(std::max(target.window, smallestWindow), target.browserWriteTime),
          target_(target),
          headers_(nullptr, &curl_slist_free_all) {}

    ~ApiReply() override {
        if (added_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) curl_multi_cleanup(multi_);
    }

    // Starts the post; false, with failure(), when it cannot be started.
    bool start(const WebRequest& request);

    Read read(std::string& bytes, std::size_t limit) override;
    void wait(std::chrono::milliseconds timeout) override {
        int ready = 0;
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeout.count()), &ready);
    }
    void wake() override { curl_multi_wakeup(multi_); }

    // The API's final head is in.
    bool headDone() const { return headDone_; }
    // The post's body has gone out whole: the request is no longer read.
    bool postSent() const {
        curl_off_t sent = 0;
        curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent);
        return sent >= 0 && static_cast<std::uint64_t>(sent) >= postBytes_;
    }
    // A piece waits for room: the window is full.
    bool held() const { return paused_; }
    // The browser's reply: the API's status and its headers but those of
    // the connection, with `body`.
    WebReply reply(std::string body) const;
    // From now on the reply is passed on as it comes: a failure is logged
    // where it is found.
    void passOn() { passingOn_ = true; }
    const std::string& failure() const { return failure_; }

private:
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static int onSocket(void*, curl_socket_t socket, curlsocktype purpose);
    void finished(CURLcode result);

    const ForwardTarget target_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    bool added_ = false;
    CurlList headers_;
    std::string url_;
    std::string pin_;
    std::uint64_t postBytes_ = 0;
    char error_[CURL_ERROR_SIZE] = {0};

    // The head as it comes.
    std::vector<std::pair<std::string, std::string>> fields_;
    bool headDone_ = false;
    // While read() runs: where the body goes, and the most it may hold.
    std::string* into_ = nullptr;
    std::size_t limit_ = 0;
    bool paused_ = false;
    std::size_t refused_ = 0;  // the piece that did not fit
    bool passingOn_ = false;
    std::optional<Read> outcome_;
    std::string failure_;
};

std::size_t ApiReply::onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* me = static_cast<ApiReply*>(self);
    const std::size_t bytes = size * count;
    if (me->into_ == nullptr || me->into_->size() + bytes > me->limit_) {
        me->paused_ = true;
        me->refused_ = bytes;
        return CURL_WRITEFUNC_PAUSE;
    }
    me->into_->append(data, bytes);
    return bytes;
}

std::size_t ApiReply::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* me = static_cast<ApiReply*>(self);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        me->fields_.clear();  // a new reply head (after an interim one)
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(me->easy_, CURLINFO_RESPONSE_CODE, &status);
        me->headDone_ = status >= 200;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        me->fields_.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return bytes;
}

int ApiReply::onSocket(void*, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    return CURL_SOCKOPT_OK;
}

bool ApiReply::start(const WebRequest& request) {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) {
        failure_ = curl_easy_strerror(CURLE_FAILED_INIT);
        return false;
    }
    const bool tls = target_.certificateFolder.has_value();
    url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + target_.port + "/";
    auto add = [this](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(headers_.get(), line.c_str())) {
            headers_.release();
            headers_.reset(grown);
        }
    };
    for (const auto& field : request.headers) {
        const std::string name(field.name_string());
        if (!forwardedHeader(name)) continue;
        const std::string value(field.value());
        // "Name;" sends a header with an empty value; "Name:" would drop it.
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    add("X-Forwarded-For: " + request.peer);
    add("X-Real-IP: " + request.peer);
    add(std::string(forwardProofHeader) + ": " + forwardProof());
    add("Expect:");

    CURL* c = easy_;
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, tls ? "https" : "http");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Read until the body has gone out whole (postSent): the reply is
    // passed on as it comes only from then on.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    postBytes_ = request.body.size();
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(target_.timeout.count()));
    // No data for this long: the API is not answering. A transfer paused
    // for want of room is not judged by it.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(target_.timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &ApiReply::onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &ApiReply::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &ApiReply::onSocket);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
    if (tls) {
        // The API's own certificate is the one trusted authority, and its
        // public key must match: a certificate made for the box's host
        // name serves the loopback forward as well.
        const std::string certificate = (*target_.certificateFolder / "cert.pem").string();
        pin_ = publicKeyPin(certificate);
        if (pin_.empty()) {
            failure_ = "the API certificate cannot be read";
            return false;
        }
        curl_easy_setopt(c, CURLOPT_CAINFO, certificate.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pin_.c_str());
    }
    if (const CURLMcode added = curl_multi_add_handle(multi_, easy_); added != CURLM_OK) {
        failure_ = curl_multi_strerror(added);
        return false;
    }
    added_ = true;
    return true;
}

ReplyStream::Read ApiReply::read(std::string& bytes, std::size_t limit) {
    if (outcome_) return *outcome_;
    into_ = &bytes;
    limit_ = limit;
    // The piece held back is handed on again once it fits.
    if (paused_ && bytes.size() + refused_ <= limit) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) finished(message->data.result);
    }
    into_ = nullptr;
    return outcome_.value_or(Read::more);
}

void ApiReply::finished(CURLcode result) {
    if (result == CURLE_OK) {
        outcome_ = Read::end;
        return;
    }
    outcome_ = Read::failed;
    failure_ = error_[0] != '\0' ? error_ : curl_easy_strerror(result);
    if (passingOn_) logger().error("Failed to forward POST request: " + failure_);
}

WebReply ApiReply::reply(std::string body) const {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    WebReply reply;
    reply.status = static_cast<unsigned>(status);
    for (const auto& [name, value] : fields_) {
        if (!hopByHop(name)) reply.headers.insert(name, value);
    }
    reply.body = std::move(body);
    return reply;
}

}  // namespace

std::string publicKeyPin(const std::filesystem::path& certificate) {
    const BoundedFile text = readBoundedFile(certificate, fileBounds::certificates);
    if (!text) return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_mem_buf(text.text.data(), static_cast<int>(text.text.size())),
                                                   &BIO_free);
    if (!file) return {};
    std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    if (!leaf) return {};
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(leaf.get()), &der);
    if (length <= 0) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(length), digest);
    OPENSSL_free(der);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "sha256//" + std::string(reinterpret_cast<const char*>(encoded));
}

bool forwardedHeader(std::string_view name) {
    return !equalsIgnoringCase(name, "X-Real-IP") && !equalsIgnoringCase(name, "X-Forwarded-For") &&
           !equalsIgnoringCase(name, forwardProofHeader) && !hopByHop(name);
}

WebReply forwardToApi(const WebRequest& request, const ForwardTarget& target, std::chrono::milliseconds failurePause) {
    auto forward = std::make_shared<ApiReply>(target);
    if (forward->start(request)) {
        std::string body;
        std::optional<Clock::time_point> headAt;
        while (true) {
            const auto state = forward->read(body, forward->window);
            if (state == ReplyStream::Read::end) return forward->reply(std::move(body));
            if (state == ReplyStream::Read::failed) break;
            const auto now = Clock::now();
            auto timeout = lookEvery;
            if (forward->headDone() && forward->postSent()) {
                if (!headAt) headAt = now;
                // Longer than the window, or slower than a reply made at once:
                // passed on as it comes.
                if (forward->held() || now - *headAt >= target.wholeReplyWait) {
                    WebReply streamed = forward->reply(std::move(body));
                    forward->passOn();
                    streamed.stream = std::move(forward);
                    return streamed;
                }
                timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(
                                                *headAt + target.wholeReplyWait - now));
            }
            forward->wait(timeout);
        }
    }
    logger().error("Failed to forward POST request: " + forward->failure());
    std::this_thread::sleep_for(failurePause);
    return WebReply::text("Error forwarding request", 500);
}

}  // namespace quorral
