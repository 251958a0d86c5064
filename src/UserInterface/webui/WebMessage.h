#pragma once
// One request of the web UI server as its handlers see it, and the reply a
// handler gives: a text body, kept bytes, or a file opened for sending.
#include "UserInterface/webui/replyHeads.h"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorral {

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

    // A text/html reply in UTF-8.
    static WebReply html(std::string body, unsigned status = 200);
    // A text/plain reply in UTF-8.
    static WebReply text(std::string body, unsigned status);
    // The server's standard error page for `status`.
    static WebReply error(unsigned status);
};

}  // namespace quorral
