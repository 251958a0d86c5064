#pragma once
// One API command with the reply being built for it. A carrier (the HTTP
// API server, the WebSocket server, a channel tick) makes it, the
// dispatcher and the action fill in the reply, and the carrier sends either
// the JSON envelope or a file streamed in chunks.
//
// A Request is shared (std::shared_ptr) between the carrier and the threads
// that produce the chunks of a file reply; every operation is safe to call
// from any thread.
#include "dispatch/RenderedJson.h"
#include "dispatch/fileReply.h"
#include "common/json.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

namespace quorral {

using HeaderPair = std::pair<std::string, std::string>;

class Request : public std::enable_shared_from_this<Request> {
public:
    // Throws std::invalid_argument when `command` is not an object or has no
    // "Request" member. A "Params" that is not an object is removed from the
    // command and reported as the error "The "Params" must be an object";
    // "Echo" still shows it.
    explicit Request(Json command, std::optional<std::string> clientIP = std::nullopt, bool isWebsocket = false);
    static std::shared_ptr<Request> create(Json command, std::optional<std::string> clientIP = std::nullopt,
                                           bool isWebsocket = false);

    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // True for WebSocket messages and channel ticks.
    const bool isWebsocket;
    // The command as received, before the "Params" check.
    const Json clientCommand;
    // The client's address; none for requests the program makes itself.
    const std::optional<std::string> clientIp;

    // The command after the "Params" check. Actions read it on the
    // dispatching thread.
    const Json& command() const { return command_; }
    Json& command() { return command_; }

    // Merges `ndict` into the reply (at the top level, or under the key
    // path `keys`, outermost first): objects merge member by member,
    // everything else replaces; a member keeps its place. A failure (a
    // value that is not an object without keys) becomes an error entry and
    // the log line "Error adding to reposnse <description>".
    void add_to_Response(const Json& ndict, const std::vector<std::string>& keys = {});
    // Sets a top-level member whole (such as "Response" or "Warnings").
    void setResponseMember(const std::string& key, Json value);
    // Sets a top-level member to a value written as text already, for
    // replies too large to build as a tree: the reply text and the log line
    // splice its texts in where the member stands, and come out as they
    // would for the same value given as a tree. Its map notation must be
    // kept up to logReplyLimit characters. Merging into the member, or
    // reading the reply as a tree, parses it back. Throws
    // std::invalid_argument unless `value` holds exactly one whole value.
    void setRenderedResponseMember(const std::string& key, RenderedJson value);
    // Appends `entry` to the top-level list `key` (made an empty list first
    // when it is not a list), so a reply grows entry by entry without being
    // copied.
    void appendResponseEntry(const std::string& key, Json entry);
    // The merge rule: d2 into d1, in place. Throws std::invalid_argument
    // when either is not an object.
    static void Response_update(Json& d1, const Json& d2);
    // A copy of the reply as it stands.
    Json get_response() const;

    void addError(std::string text);
    std::vector<std::string> errors() const;

    // "Status" and, with errors, "StatusMessage".
    void process_errors();
    // Adds "Echo" (the received command, secrets masked) when addEcho is
    // true, unless the echo was disabled for this request.
    void processEcho(bool addEcho);
    // Makes processEcho do nothing for this request (MQTT payloads).
    void disableEcho();
    // process_errors, then processEcho with the setting "echo".
    void process_response();
    // process_response (unless it ran and nothing changed since), then the
    // reply as pure-ASCII JSON text.
    std::string get_response_to_send();
    // The same text in pieces, in order, for a client that sends them as
    // they are: the text written before the reply was made is moved out, not
    // copied. The reply is spent: asking for its text again is refused.
    std::vector<std::string> takeResponseToSend();
    // The reply for the log, secrets masked, in map notation; only its
    // number of characters when it has `limit` characters or more.
    std::string replyLogText(std::size_t limit) const;
    // Replies whose log rendering has at least this many characters are
    // logged by their length only.
    static constexpr std::size_t logReplyLimit = 1000;

    // Takes the first reply header off the list; none once empty.
    std::optional<HeaderPair> getHeader();

    // Turns the reply into a streamed file. The file name is sent quoted,
    // with control characters, quotes and backslashes removed. A producer
    // may have appended chunks and marked the file ready before: both stay.
    void setResponseFile(std::string_view filename = "file");
    bool isFile() const;

    // The file reply's chunks (see fileReply.h): an append waits while the
    // reply holds its window ahead of its client, until `stop` fires.
    void appendFileBytes(std::string chunk, std::stop_token stop = {}) { file_.append(std::move(chunk), stop); }
    std::size_t fileChunkCount() const { return file_.count(); }
    std::shared_ptr<const std::string> fileChunk(std::size_t index) const { return file_.chunk(index); }
    std::shared_ptr<const std::string> takeFileChunk(std::size_t index) { return file_.take(index); }
    void setReady() { file_.setReady(); }
    bool isReady() const { return file_.isReady(); }
    void waitForFileBytes(std::size_t known, std::chrono::milliseconds timeout) const {
        file_.waitForBytes(known, timeout);
    }
    // The carrier stopped sending the file before its end; producers stop.
    void abandonFile() { file_.abandon(); }
    bool fileAbandoned() const { return file_.abandoned(); }
    std::stop_token fileStopToken() const { return file_.stopToken(); }
    FileReplyChannel& fileReply() { return file_; }
    const FileReplyChannel& fileReply() const { return file_; }

    // The command for the log, one line in map notation: a "Params"."file"
    // shown as its length ("<n> bytes"), every secret masked
    // (maskedSecrets).
    std::string logText() const;

private:
    void addToResponseLocked(const Json& ndict, const std::vector<std::string>& keys);
    void processErrorsLocked();
    void processEchoLocked(bool addEcho);
    // The reply with its rendered members parsed back into it.
    Json responseTreeLocked() const;
    std::string replyTextLocked() const;
    // Turns the rendered member `key`, if there is one, back into a tree.
    void unrenderLocked(const std::string& key);
    const RenderedJson* renderedLocked(const std::string& key) const;

    mutable std::mutex mutex_;
    Json command_;
    Json response_ = Json::object();
    // Members of response_ written as text already; response_ holds null in
    // their places.
    std::vector<std::pair<std::string, RenderedJson>> rendered_;
    std::vector<std::string> errors_;
    std::vector<HeaderPair> headers_;
    bool echoDisabled_ = false;
    bool isFile_ = false;
    // process_response ran and the reply has not changed since.
    bool processed_ = false;
    // takeResponseToSend moved the rendered members out.
    bool spent_ = false;

    FileReplyChannel file_;
};

}  // namespace quorral
