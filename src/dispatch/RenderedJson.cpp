/*
 * Writes JSON values in two notations at once: the reply text into a row of string pieces, and the
 * map notation into a bounded log text. A writer first calls beforeValue or key, which settle
 * separators and refuse misplaced values, then appends to the current piece and to the log. Shared
 * runs stay outside the pieces, each remembered with the index of the piece it precedes, and
 * eachPiece weaves both back into order for every reader of the text.
 */
#include "dispatch/RenderedJson.h"

#include "dispatch/replyPieces.h"
#include "common/jsonText.h"

#include <algorithm>
#include <stdexcept>

namespace quorral {

namespace {

// Pieces start small, so that a short text holds little, and double up to
// this size.
constexpr std::size_t firstPieceSize = std::size_t{1} << 12;
constexpr std::size_t pieceSize = std::size_t{1} << 20;
// Such a piece often holds just the two characters of a separator, so a full-sized piece would be
// wasted between shared runs.
constexpr std::size_t afterSharedSize = 64;

}  // namespace

RenderedJson::RenderedJson(std::size_t logLimit) : nextPiece_(firstPieceSize), log_(logLimit) { levels_.reserve(8); }

RenderedJson::~RenderedJson() { replyPieces::giveBack(json_); }

// The index goes one past the last piece to reach runs placed at the very end. With two pieces and
// runs A and B at 1 and C at 2, the order is piece 0, A, B, piece 1, C. One forward pass is enough
// because json_ only grows while runs are added, which keeps shared_ sorted by index. Runs nested
// in a run are visited by the recursion.
template <class Take>
void RenderedJson::eachPiece(Take&& take) const {
    auto shared = shared_.begin();
    for (std::size_t i = 0; i <= json_.size(); ++i) {
        for (; shared != shared_.end() && shared->first == i; ++shared) shared->second->eachPiece(take);
        if (i < json_.size()) take(json_[i]);
    }
}

// The returned reference lasts until json_ next grows, so callers fetch it after beforeValue,
// which may itself add a piece.
std::string& RenderedJson::piece() {
    // Text after a shared run starts a piece of its own, mostly no more
    // than the separator before the next run.
    if (!shared_.empty() && shared_.back().first == json_.size()) {
        json_.emplace_back().reserve(afterSharedSize);
        return json_.back();
    }
    // A piece is left once nearly full (a sixteenth of it left); a long text
    // may still grow it.
    if (json_.empty() || json_.back().size() + json_.back().capacity() / 16 > json_.back().capacity()) {
        // A piece with a capacity of 4096 is left once it holds more than 3840 characters, since
        // 4096 / 16 = 256 must stay free.
        json_.push_back(replyPieces::take(nextPiece_));
        nextPiece_ = std::min(pieceSize, 2 * nextPiece_);
    }
    return json_.back();
}

std::size_t RenderedJson::jsonSize() const {
    std::size_t size = 0;
    eachPiece([&size](const std::string& text) { size += text.size(); });
    return size;
}

void RenderedJson::appendJsonText(std::string& out) const {
    eachPiece([&out](const std::string& text) { out += text; });
}

std::string RenderedJson::jsonText() const {
    std::string out;
    out.reserve(jsonSize());
    appendJsonText(out);
    return out;
}

void RenderedJson::movePiecesTo(std::vector<std::string>& out) && {
    if (!shared_.empty()) {
        // The shared runs' text is copied here, into pieces as large as
        // the others.
        RenderedJson copied(0);
        // Fragments under 4096 characters are gathered into common pieces, so many short shared
        // runs don't end up as many tiny pieces.
        eachPiece([&copied](const std::string& text) {
            if (text.size() >= firstPieceSize) {
                copied.json_.push_back(text);
            } else {
                copied.piece() += text;
            }
        });
        replyPieces::giveBack(json_);
        json_ = std::move(copied.json_);
        shared_.clear();
    }
    for (auto& text : json_) {
        if (!text.empty()) out.push_back(std::move(text));
    }
    // The strings now belong to the caller, so the destructor finds none to give back to the pool.
    json_.clear();
}

char RenderedJson::firstJsonCharacter() const {
    char first = 0;
    eachPiece([&first](const std::string& text) {
        if (first == 0 && !text.empty()) first = text.front();
    });
    return first;
}

// After a key the separator is written already, so the value just uses the key up. Otherwise the
// log gets the same ", " as the reply text. Two values at the outermost level give "1, 2" and
// leave outermost_ at 2, the count that elements and the reply members rely on.
void RenderedJson::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (levels_.empty()) {
        if (outermost_++ > 0) {
            piece().append(", ", 2);
            log_.appendAscii(", ");
        }
        return;
    }
    Level& level = levels_.back();
    if (level.object) throw std::logic_error("a member of a rendered object needs its key first");
    if (level.started) {
        piece().append(", ", 2);
        log_.appendAscii(", ");
    }
    level.started = true;
}

// The separator belongs to the surrounding level, so beforeValue has to run before the new level
// is pushed.
void RenderedJson::open(bool object) {
    beforeValue();
    levels_.push_back({object, false});
    piece() += object ? '{' : '[';
    log_ += object ? '{' : '[';
}

RenderedJson& RenderedJson::beginObject() {
    open(true);
    return *this;
}

RenderedJson& RenderedJson::beginArray() {
    open(false);
    return *this;
}

void RenderedJson::close(bool object) {
    if (levels_.empty() || levels_.back().object != object || afterKey_) {
        throw std::logic_error(object ? "no rendered object to close" : "no rendered list to close");
    }
    // The surrounding level was marked as started when this one was opened, so nothing has to be
    // noted there now.
    levels_.pop_back();
    piece() += object ? '}' : ']';
    log_ += object ? '}' : ']';
}

RenderedJson& RenderedJson::endObject() {
    close(true);
    return *this;
}

RenderedJson& RenderedJson::endArray() {
    close(false);
    return *this;
}

RenderedJson& RenderedJson::key(std::string_view name) {
    if (levels_.empty() || !levels_.back().object || afterKey_) {
        throw std::logic_error("a rendered key belongs in an open object");
    }
    Level& level = levels_.back();
    std::string& out = piece();
    if (level.started) {
        out.append(", ", 2);
        log_.appendAscii(", ");
    }
    level.started = true;
    // The result tells whether the log can take the name as plain text or must go through
    // appendText.
    const bool plain = appendJsonString(out, name);
    out.append(": ", 2);
    if (plain) {
        log_.appendPlainText(name);
    } else {
        log_.appendText(name);
    }
    log_.appendAscii(": ");
    afterKey_ = true;
    return *this;
}

RenderedJson& RenderedJson::text(std::string_view value) {
    beforeValue();
    if (appendJsonString(piece(), value)) {
        log_.appendPlainText(value);
    } else {
        log_.appendText(value);
    }
    return *this;
}

RenderedJson& RenderedJson::integer(long long value) {
    beforeValue();
    std::string& out = piece();
    // The digits are formatted once: the log copies what was added from this position on.
    const std::size_t at = out.size();
    appendJsonInteger(out, value);
    log_.appendAscii(std::string_view(out).substr(at));
    return *this;
}

RenderedJson& RenderedJson::null() {
    beforeValue();
    piece().append("null", 4);
    log_.appendAscii("None");
    return *this;
}

RenderedJson& RenderedJson::value(const Json& value) {
    // text() calls beforeValue itself, so strings leave before the call below, or the separator
    // would be written twice.
    if (value.is_string()) return text(value.get_ref<const std::string&>());
    beforeValue();
    std::string& out = piece();
    const std::size_t at = out.size();
    appendReplyText(out, value);
    // A number reads the same in the map notation, so its text is written once.
    if (value.is_number()) {
        log_.appendAscii(std::string_view(out).substr(at));
    } else {
        log_.appendValue(value);
    }
    return *this;
}

RenderedJson& RenderedJson::written(std::string json, const BoundedMapNotation& notation) {
    beforeValue();
    if (json.size() >= firstPieceSize) {
        json_.push_back(std::move(json));
    } else {
        piece() += json;
    }
    log_.appendNotation(notation);
    return *this;
}

// Counts and logs a whole run as if its values had been written here. For a run of three,
// beforeValue counts one at the outermost level and the line after it adds the other two. An empty
// run changes nothing, not even a separator.
bool RenderedJson::beforeElements(const RenderedJson& run) {
    if (!run.closed()) throw std::logic_error("a rendered run still open cannot be spliced");
    if (run.outermost_ == 0) return false;
    if (afterKey_ && run.outermost_ > 1) throw std::logic_error("a member holds one rendered value");
    beforeValue();
    if (levels_.empty()) outermost_ += run.outermost_ - 1;
    log_.appendNotation(run.log_);
    return true;
}

RenderedJson& RenderedJson::elements(const RenderedJson& run) {
    if (!beforeElements(run)) return *this;
    run.eachPiece([this](const std::string& text) {
        if (text.size() >= pieceSize / 2) {
            json_.push_back(text);
        } else {
            piece() += text;
        }
    });
    return *this;
}

RenderedJson& RenderedJson::elements(std::shared_ptr<const RenderedJson> run) {
    if (!beforeElements(*run)) return *this;
    // The index is taken after beforeElements, which may have opened a piece for the separator.
    // The run then stands behind that separator, and piece() starts new text after the run.
    shared_.emplace_back(json_.size(), std::move(run));
    return *this;
}

RenderedJson& RenderedJson::elements(RenderedJson&& run) {
    // The indexes of nested shared runs count the pieces of `run`, not those here, so such a run
    // is copied in order instead of moved.
    if (!run.shared_.empty()) return elements(static_cast<const RenderedJson&>(run));
    if (!beforeElements(run)) return *this;
    for (auto& text : run.json_) {
        if (text.size() >= firstPieceSize) {
            json_.push_back(std::move(text));
        } else {
            piece() += text;
        }
    }
    run.json_.clear();
    return *this;
}

}  // namespace quorral
