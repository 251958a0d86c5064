#pragma once
// A JSON value written once, straight from its source, as the reply text
// sent to clients (jsonText.h) and as the map notation of the log
// (mapNotation.h), for replies too large to build as a tree first.
//
// Values written at the outermost level form a list of elements, so runs of
// records can be written apart and spliced into a list later (elements());
// a reply member holds exactly one value (Request::setRenderedResponseMember).
// The reply text is kept in pieces (from 4 kB, doubling up to 1 MB): it
// grows without being copied, a run spliced in by move keeps its pieces
// (copying only those under 4 kB), a shared run is referred to until the
// text is written out, and the pieces can be sent as they are.
// Large pieces come from and go back to the pool of reply pieces
// (replyPieces.h).
// Misuse (a key outside an object, a value without its key, closing what is
// not open) throws std::logic_error.
#include "common/mapNotation.h"
#include "common/json.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorral {

class RenderedJson {
public:
    // The map notation is kept while it has fewer than `logLimit` characters.
    explicit RenderedJson(std::size_t logLimit);
    // Gives the pieces it still holds back to the pool.
    ~RenderedJson();
    RenderedJson(RenderedJson&&) noexcept = default;
    RenderedJson& operator=(RenderedJson&&) noexcept = default;
    RenderedJson(const RenderedJson&) = default;
    RenderedJson& operator=(const RenderedJson&) = default;

    RenderedJson& beginObject();
    RenderedJson& endObject();
    RenderedJson& beginArray();
    RenderedJson& endArray();
    // The key of the next member of the open object.
    RenderedJson& key(std::string_view name);
    RenderedJson& text(std::string_view value);
    RenderedJson& integer(long long value);
    RenderedJson& null();
    // Any value given as a tree.
    RenderedJson& value(const Json& value);
    // A value written already: its reply text and its map notation (of the
    // same limit as this one's). A long text becomes a piece of its own.
    RenderedJson& written(std::string json, const BoundedMapNotation& notation);
    // The outermost values of `run` (which has nothing open), as elements
    // of the open list or of the outermost level.
    RenderedJson& elements(const RenderedJson& run);
    RenderedJson& elements(RenderedJson&& run);
    // The same for a run that stays as it is (a kept record): its text is
    // referred to, not copied, until the text is written out.
    RenderedJson& elements(std::shared_ptr<const RenderedJson> run);

    // Values written at the outermost level.
    std::size_t outermostValues() const { return outermost_; }
    // Nothing is open and no key waits for its value.
    bool closed() const { return levels_.empty() && !afterKey_; }

    // The reply text: its size, and the text appended to `out`.
    std::size_t jsonSize() const;
    void appendJsonText(std::string& out) const;
    std::string jsonText() const;
    // Moves the reply text's pieces, in order, to the end of `out`; this
    // value is left empty.
    void movePiecesTo(std::vector<std::string>& out) &&;
    // The first character of the reply text (0 when there is none).
    char firstJsonCharacter() const;
    const BoundedMapNotation& logText() const { return log_; }

private:
    // Writes what comes before a value: nothing after a key, else ", "
    // after an earlier element.
    void beforeValue();
    void open(bool object);
    void close(bool object);
    // The piece being written, a fresh one once the last is full.
    std::string& piece();
    // Takes the outermost values of `run` as elements; false when it has none.
    bool beforeElements(const RenderedJson& run);
    // Calls `take` with each piece of the reply text in order, those of the
    // shared runs included.
    template <class Take>
    void eachPiece(Take&& take) const;

    struct Level {
        bool object;
        bool started;
    };
    std::vector<Level> levels_;
    bool afterKey_ = false;
    std::size_t outermost_ = 0;
    std::vector<std::string> json_;
    // Runs shared rather than copied: each goes before the piece of json_
    // at its place (after the last piece for json_.size()).
    std::vector<std::pair<std::size_t, std::shared_ptr<const RenderedJson>>> shared_;
    // The capacity of the next fresh piece.
    std::size_t nextPiece_;
    BoundedMapNotation log_;
};

}  // namespace quorral
