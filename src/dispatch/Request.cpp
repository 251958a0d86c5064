/*
 * Holds a command and builds its reply as a JSON tree, with large members kept beside it as
 * finished text and null in their places. The constructor sets the first members, actions merge in
 * more or record errors, process_response adds status and echo, and the sending methods write the
 * tree with the finished texts spliced in. Methods ending in Locked expect mutex_ to be held; the
 * public ones take it, and since it is not recursive they must not be called while it is held. A
 * change to the reply clears processed_, so the next send processes it again.
 */
#include "dispatch/Request.h"

#include "dispatch/ClientCommand.h"
#include "dispatch/CommandResponse.h"
#include "common/mapNotation.h"
#include "dispatch/replyPieces.h"
#include "config.h"
#include "common/jsonText.h"
#include "logger.h"
#include "common/requestJson.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace quorral {

namespace {

const char* typeName(const Json& value) { return value.type_name(); }

Json checkedCommand(const Json& command) {
    if (!command.is_object()) {
        throw std::invalid_argument(std::string("The command must be a JSON object, not ") + typeName(command));
    }
    return command;
}

// Control characters, quotes and backslashes would break out of the
// quoted file name of the header.
std::string headerFileName(std::string_view filename) {
    // A name like a"b\c.txt comes out as abc.txt. The comparison uses unsigned values, so the
    // bytes of UTF-8 characters are not mistaken for control characters.
    std::string out;
    for (char c : filename) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') continue;
        out += c;
    }
    return out;
}

// The reply object's text into `text`; `rendered(key, text)` writes a
// rendered member's value and returns true, or returns false for a member
// of the tree.
template <class Rendered>
void writeReply(const Json& response, std::string& text, Rendered rendered) {
    // `rendered` may move `text` away and leave it empty midway, as takeResponseToSend does. So
    // this code only appends, and tells the first member by a flag rather than by looking at the
    // text.
    text += '{';
    bool first = true;
    for (auto it = response.begin(); it != response.end(); ++it) {
        if (!first) text.append(", ", 2);
        first = false;
        appendJsonString(text, it.key());
        text.append(": ", 2);
        if (!rendered(it.key(), text)) appendReplyText(text, it.value());
    }
    text += '}';
}

// The rendered member named `key` in `members`, or their end.
template <class Members>
auto findMember(Members& members, const std::string& key) {
    return std::find_if(members.begin(), members.end(), [&key](const auto& member) { return member.first == key; });
}

}  // namespace

// clientCommand is declared before command_, so the check and the copy for it happen before the
// command is moved. The Locked calls need no lock here because no other thread has the object yet.
Request::Request(Json command, std::optional<std::string> clientIP, bool isWebsocket)
    : isWebsocket(isWebsocket), clientCommand(checkedCommand(command)), clientIp(std::move(clientIP)),
      command_(std::move(command)) {
    // The actions take a long integer as the float it comes nearest to;
    // "Echo" keeps its digits.
    floatLongIntegers(command_);
    if (auto params = command_.find(clientCommand::params); params != command_.end() && !params->is_object()) {
        errors_.emplace_back(paramsNotObjectText);
        command_.erase(params);
    }
    // Looked up after the erase above, which may invalidate iterators into the command.
    auto name = command_.find(clientCommand::request);
    if (name == command_.end()) throw std::invalid_argument("The command has no \"Request\" member");
    addToResponseLocked(Json{{commandResponse::request, *name}}, {});
    // The reply counts as failed until processErrorsLocked finds no errors and replaces this
    // status.
    addToResponseLocked(Json{{commandResponse::status, commandResponse::statusError}}, {});
    headers_ = {{"Content-type", "application/json"}, {"Access-Control-Allow-Origin", "*"}};
}

std::shared_ptr<Request> Request::create(Json command, std::optional<std::string> clientIP, bool isWebsocket) {
    return std::make_shared<Request>(std::move(command), std::move(clientIP), isWebsocket);
}

// Merging {"a": {"y": 2}, "b": 3} into {"a": {"x": 1}} gives {"a": {"x": 1, "y": 2}, "b": 3}.
// Merging {"a": 5} would replace the inner object, while {"a": {}} leaves it as it is, so a merge
// cannot empty a member.
void Request::Response_update(Json& d1, const Json& d2) {
    if (!d1.is_object() || !d2.is_object()) {
        throw std::invalid_argument(std::string("cannot merge a JSON ") + typeName(d2) + " into a JSON " +
                                    typeName(d1));
    }
    for (auto it = d2.begin(); it != d2.end(); ++it) {
        auto existing = d1.find(it.key());
        if (existing != d1.end() && existing->is_object() && it.value().is_object()) {
            Response_update(*existing, it.value());
        } else {
            d1[it.key()] = it.value();
        }
    }
}

const RenderedJson* Request::renderedLocked(const std::string& key) const {
    const auto member = findMember(rendered_, key);
    return member == rendered_.end() ? nullptr : &member->second;
}

void Request::unrenderLocked(const std::string& key) {
    const auto member = findMember(rendered_, key);
    if (member == rendered_.end()) return;
    // Parsed before the erase, since `member` refers into rendered_ and the erase ends its text.
    response_[key] = parseJson(member->second.jsonText());
    rendered_.erase(member);
}

Json Request::responseTreeLocked() const {
    Json tree = response_;
    for (const auto& [key, value] : rendered_) tree[key] = parseJson(value.jsonText());
    return tree;
}

void Request::addToResponseLocked(const Json& ndict, const std::vector<std::string>& keys) {
    processed_ = false;
    if (!rendered_.empty()) {
        if (!keys.empty()) {
            // A rendered member must become a tree first: response_ holds null in its place, so a
            // merge would lose its contents, and the writers would still prefer the old text. With
            // a key path just the outermost key can be affected.
            unrenderLocked(keys.front());
        } else if (ndict.is_object()) {
            for (auto it = ndict.begin(); it != ndict.end(); ++it) unrenderLocked(it.key());
        }
    }
    try {
        if (keys.empty()) {
            Response_update(response_, ndict);
        } else {
            Json nest = ndict;
            // Wraps from the innermost key outward: {"c": 1} under the keys a, b becomes {"b":
            // {"c": 1}}, then {"a": {"b": {"c": 1}}}.
            for (auto key = keys.rbegin(); key != keys.rend(); ++key) nest = Json{{*key, std::move(nest)}};
            Response_update(response_, nest);
        }
    } catch (const std::exception& e) {
        // Stored directly, as addError would lock mutex_ a second time and hang.
        errors_.emplace_back(e.what());
        logger().error("Error adding to reposnse", e.what());
    }
}

void Request::add_to_Response(const Json& ndict, const std::vector<std::string>& keys) {
    std::lock_guard lock(mutex_);
    addToResponseLocked(ndict, keys);
}

void Request::setResponseMember(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    processed_ = false;
    // The old text is dropped without being parsed, since the whole member is replaced. If it
    // stayed, the writers would send it instead of the new value.
    std::erase_if(rendered_, [&key](const auto& member) { return member.first == key; });
    response_[key] = std::move(value);
}

void Request::setRenderedResponseMember(const std::string& key, RenderedJson value) {
    if (!value.closed() || value.outermostValues() != 1) {
        throw std::invalid_argument("a rendered reply member holds exactly one whole value");
    }
    std::lock_guard lock(mutex_);
    processed_ = false;
    // The null holds the member's place among the others; writeReply walks response_ and asks for
    // the text when it gets there.
    response_[key] = nullptr;
    const auto member = findMember(rendered_, key);
    if (member != rendered_.end()) {
        member->second = std::move(value);
    } else {
        rendered_.emplace_back(key, std::move(value));
    }
}

void Request::appendResponseEntry(const std::string& key, Json entry) {
    std::lock_guard lock(mutex_);
    processed_ = false;
    // Brings back entries written as text, so the new one is added after them. A value that is not
    // a list is discarded below.
    unrenderLocked(key);
    Json& list = response_[key];
    if (!list.is_array()) list = Json::array();
    list.push_back(std::move(entry));
}

Json Request::get_response() const {
    std::lock_guard lock(mutex_);
    if (!rendered_.empty()) return responseTreeLocked();
    return response_;
}

void Request::addError(std::string text) {
    std::lock_guard lock(mutex_);
    processed_ = false;
    errors_.push_back(std::move(text));
}

std::vector<std::string> Request::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

// The error texts are joined without a separator: "A." and "B." give "A.B.". errors_ is kept, so a
// later run builds the whole message again, with errors added since.
void Request::processErrorsLocked() {
    if (errors_.empty()) {
        addToResponseLocked(Json{{commandResponse::status, commandResponse::statusOk}}, {});
        return;
    }
    addToResponseLocked(Json{{commandResponse::status, commandResponse::statusError}}, {});
    std::string message;
    for (const auto& text : errors_) message += text;
    addToResponseLocked(Json{{commandResponse::statusMessage, message}}, {});
}

void Request::process_errors() {
    std::lock_guard lock(mutex_);
    processErrorsLocked();
}

void Request::processEchoLocked(bool addEcho) {
    // The echo comes from clientCommand, so it is unaffected by the float conversion and by the
    // removal of a bad "Params".
    if (addEcho && !echoDisabled_) addToResponseLocked(Json{{commandResponse::echo, maskedSecrets(clientCommand)}}, {});
}

void Request::processEcho(bool addEcho) {
    std::lock_guard lock(mutex_);
    processEchoLocked(addEcho);
}

void Request::disableEcho() {
    std::lock_guard lock(mutex_);
    processed_ = false;
    echoDisabled_ = true;
}

void Request::process_response() {
    const bool echo = echoSettingOn(config().get("echo"));
    std::lock_guard lock(mutex_);
    processErrorsLocked();
    processEchoLocked(echo);
    // Set last, because each merge above sets it back to false.
    processed_ = true;
}

std::string Request::replyTextLocked() const {
    if (spent_) throw std::logic_error("the reply was sent already");
    if (rendered_.empty()) return replyText(response_);
    // Allows 64 characters for everything but the rendered texts; more than that just makes the
    // string grow. With 3000 rendered characters the size is 3064, and the pool is asked for 4096,
    // the next power of two.
    std::size_t size = 64;
    for (const auto& [key, value] : rendered_) size += value.jsonSize();
    // A text of the sizes the pool of reply pieces keeps comes from it, and
    // may go back to it once sent (see ChannelBroker).
    std::string out = size <= replyPieces::largestKept ? replyPieces::take(std::bit_ceil(size)) : std::string();
    out.reserve(size);
    writeReply(response_, out, [this](const std::string& key, std::string& text) {
        const RenderedJson* rendered = renderedLocked(key);
        if (rendered) rendered->appendJsonText(text);
        return rendered != nullptr;
    });
    return out;
}

std::string Request::get_response_to_send() {
    {
        std::lock_guard lock(mutex_);
        if (processed_) return replyTextLocked();
    }
    // Called with the lock released, as process_response takes it itself.
    process_response();
    std::lock_guard lock(mutex_);
    return replyTextLocked();
}

std::vector<std::string> Request::takeResponseToSend() {
    bool processed = false;
    {
        std::lock_guard lock(mutex_);
        processed = processed_;
    }
    if (!processed) process_response();
    std::lock_guard lock(mutex_);
    std::vector<std::string> pieces;
    if (rendered_.empty()) {
        pieces.push_back(replyTextLocked());
        spent_ = true;
        return pieces;
    }
    if (spent_) throw std::logic_error("the reply was sent already");
    std::string text;
    writeReply(response_, text, [this, &pieces](const std::string& key, std::string& before) {
        const auto rendered = findMember(rendered_, key);
        if (rendered == rendered_.end()) return false;
        // `before` is the writer's own text so far. For a rendered "Response" it might be
        // {"Request": "x", "Response": and it goes out as a piece ahead of the member's pieces.
        // The writer then continues in the emptied string, so the last piece starts with the next
        // separator or the closing brace.
        pieces.push_back(std::move(before));
        before.clear();
        std::move(rendered->second).movePiecesTo(pieces);
        return true;
    });
    pieces.push_back(std::move(text));
    // The rendered members are now empty shells, and writing the reply again would leave gaps
    // where their values were.
    spent_ = true;
    return pieces;
}

std::string Request::replyLogText(std::size_t limit) const {
    std::lock_guard lock(mutex_);
    if (rendered_.empty()) return maskedReplyNotation(response_, limit);
    // Rendered lists and scalars are readings and file records that the
    // gateway wrote itself, never a part of a command: they stay text while
    // it is asked whether anything is to be masked.
    Json shape = response_;
    bool cutShort = false;
    for (const auto& [key, value] : rendered_) {
        // Objects are parsed into `shape` because their keys can matter for masking; other
        // rendered members stay null there, which spares parsing long lists.
        if (value.firstJsonCharacter() == '{') shape[key] = parseJson(value.jsonText());
        // A notation that is incomplete although it has fewer than `limit` characters was kept to
        // a smaller limit. It can't be spliced in, so the line is then made from the parsed tree.
        cutShort = cutShort || (!value.logText().whole() && value.logText().characters() < limit);
    }
    if (maskingChanges(shape) || cutShort) return mapNotationOrLength(maskedReply(responseTreeLocked()), limit);
    BoundedMapNotation out(limit);
    out += '{';
    bool first = true;
    for (auto it = response_.begin(); it != response_.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out.appendText(it.key());
        out += ": ";
        if (const RenderedJson* rendered = renderedLocked(it.key())) {
            out.appendNotation(rendered->logText());
        } else {
            out.appendValue(it.value());
        }
    }
    out += '}';
    return std::move(out).result();
}

// Hands out each header once; a carrier calls it until it returns none.
std::optional<HeaderPair> Request::getHeader() {
    std::lock_guard lock(mutex_);
    if (headers_.empty()) return std::nullopt;
    HeaderPair first = std::move(headers_.front());
    headers_.erase(headers_.begin());
    return first;
}

void Request::setResponseFile(std::string_view filename) {
    {
        std::lock_guard lock(mutex_);
        isFile_ = true;
        // Replaces the whole list, so the JSON content type set by the constructor is not sent
        // along with the file's.
        headers_ = {{"Content-Type", "text/plain"},
                    {"Content-Disposition", "attachment; filename=\"" + headerFileName(filename) + "\""},
                    {"Cache-Control", "no-cache"},
                    {"Connection", "close"},
                    {"Access-Control-Allow-Origin", "*"}};
    }
}

bool Request::isFile() const {
    std::lock_guard lock(mutex_);
    return isFile_;
}

std::string Request::logText() const {
    Json copy;
    {
        std::lock_guard lock(mutex_);
        // Edits and masking work on this copy, so the action's command keeps its file content and
        // the lock is not held while the text is made.
        copy = command_;
    }
    if (auto params = copy.find(clientCommand::params); params != copy.end() && params->is_object()) {
        if (auto file = params->find("file"); file != params->end()) {
            std::size_t length = 0;
            if (file->is_string()) {
                length = characterCount(file->get_ref<const std::string&>());
            } else if (file->is_array() || file->is_object()) {
                length = file->size();
            }
            // A text of 1200 characters is logged as "1200 bytes", and a list or object by its
            // number of elements. An empty file, or a value of another type, is left as it is.
            if (length > 0) *file = std::to_string(length) + " bytes";
        }
    }
    return mapNotation(maskedSecrets(std::move(copy)));
}

}  // namespace quorral
