#pragma once
// One request of the web UI server as its handlers see it, and the reply a
// handler gives: a text body, kept bytes, a file opened for sending, or a
// body that is made while it goes out.
#include "UserInterface/webui/replyHeads.h"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorral {

// The rest of a reply's body when it is made while the reply goes out (the
// forward's: the API's reply as it arrives). The serving thread that sends
// the reply pulls it: read() takes what has come without waiting, within a
// bound the sender sets, so that the source reads no further ahead of its
// client than its window; wait() sleeps until more may be read or wake()
// comes. The sender drops the source the moment the sending ends, however it
// ends (the client went, it took a write too slowly, the server stops), and
// the source stops reading then. One sender at a time; wake() from any
// thread, as long as the caller holds the source.
class ReplyStream {
public:
    enum class Read {
        more,    // the body goes on
        end,     // the body is complete
        failed,  // the source broke: the body is cut short (the source logs why)
    };

    ReplyStream(std::size_t window, std::chrono::milliseconds writeTime) : window(window), writeTime(writeTime) {}
    virtual ~ReplyStream() = default;
    ReplyStream(const ReplyStream&) = delete;
    ReplyStream& operator=(const ReplyStream&) = delete;

    // Appends to `bytes` what has come, as long as `bytes` stays within
    // `limit` bytes (at least 16 KiB takes every piece the source has).
    virtual Read read(std::string& bytes, std::size_t limit) = 0;
    // Waits up to `timeout` until read() may find more, or wake() came
    // (also before the wait).
    virtual void wait(std::chrono::milliseconds timeout) = 0;
    virtual void wake() = 0;

    // The most bytes of the body held ahead of the client: read and not yet
    // written out. The reply takes it of the server's reply budget.
    const std::size_t window;
    // The time within which the client must take each write of the reply,
    // or the sending ends.
    const std::chrono::milliseconds writeTime;
};

struct WebRequest {
    boost::beast::http::verb method = boost::beast::http::verb::get;
    // The path of the target, without the query.
    std::string path;
    boost::beast::http::fields headers;
    std::string body;
    // The TCP peer's address, as dotted text.
    std::string peer;

    // A header's value, the empty text when it is missing.
    std::string header(std::string_view name) const;
    // The value of a cookie, the empty text when it is missing.
    std::string cookie(std::string_view name) const;
};

struct WebReply {
    unsigned status = 200;
    boost::beast::http::fields headers;
    std::string body;
    // A file to send instead of `body`, already open (a rename or removal of
    // its path no longer changes what is sent).
    std::optional<boost::beast::http::file_body::value_type> file;
    // Bytes kept in memory and shared by replies, sent instead of `body`.
    std::shared_ptr<const std::string> shared;
    // With `shared`: where the server keeps the heads of this reply, made
    // once per framing. Only for a reply given the same each time (status,
    // headers and bytes) with these heads.
    std::shared_ptr<ReplyHeads> heads;
    // The rest of the body after `body`, made while the reply goes out. Its
    // length is not known: the reply goes out chunked (HTTP/1.1), or up to
    // the connection's close (HTTP/1.0). A source that breaks midway resets
    // the connection, so that the client never takes the cut body for whole.
    std::shared_ptr<ReplyStream> stream;

    // A text/html reply in UTF-8.
    static WebReply html(std::string body, unsigned status = 200);
    // A text/plain reply in UTF-8.
    static WebReply text(std::string body, unsigned status);
    // The server's standard error page for `status`.
    static WebReply error(unsigned status);
};

}  // namespace quorral
