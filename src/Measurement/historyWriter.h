#pragma once
// The durable side of the recent-values store: buffer.db, kept in step with
// the history in memory. Rows of entries already in memory are written in
// parts of partSize, each in a transaction of its own.
//
// When the file cannot be opened (a full disk, no access) the history is in
// memory only and the file is tried again every retryInterval, when there is
// something to write; once it opens, the whole history goes into it. Rows
// that an open file refuses (a full disk) are held back, as long as the
// history holds them, and tried again as often, before newer ones, which
// wait behind them; flush() tries them once more at the stop. A file that
// turns out damaged while it is written is moved aside and a fresh one made
// with the whole history.
//
// One thread writes: the store's (and, before it starts, the thread that
// makes the store); save() and deleteBefore() are never called side by side.
// The whole history it asks for (WholeHistory) is taken under the store's
// lock while the writer's lock is held: the store must never call the writer
// while it holds its own lock. isOpen() may be asked from any thread.
#include "Measurement/compactEntry.h"
#include "Measurement/historyDatabase.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorral {

class HistoryWriter {
public:
    using Row = HistoryDatabase::Row;
    using Rows = std::vector<Row>;
    struct Entry {
        std::string serial;
        double timestamp;
        HistoryEntry entry;
    };
    // The whole history in memory, for a fresh file, taken under the store's
    // lock: every entry in memory, so also those whose rows wait to be saved
    // (the store drops them from its work).
    using WholeHistory = std::function<std::vector<Entry>()>;

    // The most rows written in one transaction.
    static constexpr std::size_t partSize = 512;

    // Opens file (an error line, and memory only, when it cannot be opened).
    HistoryWriter(std::filesystem::path file, std::chrono::milliseconds retryInterval, WholeHistory wholeHistory);
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // Hands every row of the file to sink, by ascending time stamp; false
    // when there is no file, or when it turned out unreadable or damaged (a
    // damaged one is replaced; one that cannot be read leaves memory only),
    // and the rows handed over are then to be dropped.
    bool load(const HistoryDatabase::RowSink& sink);

    // Writes rows of entries already in memory; opens the file again when it
    // is due. Rows that a fresh file got with the whole history meanwhile are
    // not written again. Failures are logged.
    void save(const Rows& rows);
    // Deletes the rows before limit and drops those held back. Throws on a
    // failure of the file other than damage.
    void deleteBefore(double limit);
    // The last try at the rows held back (at the stop).
    void flush();

    bool isOpen() const;
    const std::filesystem::path& file() const { return file_; }

    // The stored text of an entry; none (an error line) when it cannot be stored.
    static std::optional<std::string> storedText(const HistoryEntry& entry);

private:
    bool retryDue();  // under lock_
    // Under lock_: writes `rows` in parts, each in a transaction of its own;
    // the part the file refuses and those after it are held back. The
    // failure, or null when every row went in.
    std::exception_ptr writeRows(Rows rows);
    // Under lock_: the rows held back, before any newer row; false while the
    // file still refuses them.
    bool writeHeldBack();
    // Under lock_: the whole history into the (fresh) file; sets wroteWhole_.
    void writeWholeHistory();
    // Under lock_: moves the damaged file aside and writes the history into
    // a fresh one; memory only when that fails.
    void startAfresh(const SqliteError& cause);

    const std::filesystem::path file_;
    const std::chrono::milliseconds retryInterval_;
    const WholeHistory wholeHistory_;

    mutable std::mutex lock_;
    std::unique_ptr<HistoryDatabase> db_;  // null: memory only
    std::chrono::steady_clock::time_point lastTry_;
    Rows heldBack_;  // refused by the open file, oldest first
    bool wroteWhole_ = false;  // the whole history went in during this save()
};

}  // namespace quorral
