/*
 * Keeps the database file in step with the history in memory, and holds on to what the file will
 * not take. Of the calls that touch the file, save() adds rows, deleteBefore() removes old ones
 * and flush() makes the last try; each holds lock_ throughout, and the private helpers count on
 * that. While db_ is null nothing is queued, because the whole history goes in once the file opens
 * again. While db_ is open, refused rows wait in heldBack_ and newer rows queue behind them.
 * Corruption met while writing or deleting leads through startAfresh() to writeWholeHistory().
 */
#include "Measurement/historyWriter.h"

#include "Measurement/storedMeasurement.h"
#include "logger.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

namespace quorral {

HistoryWriter::HistoryWriter(std::filesystem::path file, std::chrono::milliseconds retryInterval,
                             WholeHistory wholeHistory)
    : file_(std::move(file)), retryInterval_(retryInterval), wholeHistory_(std::move(wholeHistory)) {
    std::lock_guard lock(lock_);
    // Set before the attempt, so after a failed open save() waits a full retryInterval_ before it
    // tries again. The failure does not leave the constructor: the object simply starts with db_
    // null.
    lastTry_ = std::chrono::steady_clock::now();
    try {
        db_ = std::make_unique<HistoryDatabase>(file_);
    } catch (const std::exception& e) {
        logger().error("The recent-values store cannot be opened: " + std::string(e.what()) +
                       "; the history is kept in memory only until " + file_.string() + " can be opened");
    }
}

bool HistoryWriter::load(const HistoryDatabase::RowSink& sink) {
    std::lock_guard lock(lock_);
    if (!db_) return false;
    try {
        // A false from here leaves db_ open on a fresh, empty file. Only an exception ends in
        // memory-only mode.
        return db_->load(sink);
    } catch (const std::exception& e) {
        logger().error("The recent-values store cannot be read: " + std::string(e.what()) +
                       "; the history is kept in memory only until " + file_.string() + " can be opened");
        db_.reset();
        return false;
    }
}

bool HistoryWriter::isOpen() const {
    std::lock_guard lock(lock_);
    return db_ != nullptr;
}

// Uses no member, so it needs no lock. Callers skip the row when there is no text, while the entry
// itself stays in the history in memory.
std::optional<std::string> HistoryWriter::storedText(const HistoryEntry& entry) {
    try {
        return encodeStored(entry.get());
    } catch (const std::exception& e) {
        logger().error("Error saving to database: " + std::string(e.what()));
        return std::nullopt;
    }
}

// A true answer uses up the try, because it moves lastTry_ on; ask only when a try follows at
// once. With an interval of 60 s and a failure at second 0, second 59 gives false, second 60 true
// and second 61 false again.
bool HistoryWriter::retryDue() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastTry_ < retryInterval_) return false;
    lastTry_ = now;
    return true;
}

void HistoryWriter::save(const Rows& rows) {
    std::lock_guard lock(lock_);
    wroteWhole_ = false;
    if (!db_) {
        // Rows may be dropped here: their entries are in the history, which is written whole when
        // the file opens.
        if (!retryDue()) return;
        try {
            db_ = std::make_unique<HistoryDatabase>(file_);
        } catch (const std::exception&) {
            return;  // still out of reach; said at the start
        }
        logger().info("The recent-values store " + file_.string() + " is open again; writing the history into it");
        // The rows passed in are not written as well. They are part of the whole history, and the
        // table has no key that would stop a second copy.
        writeWholeHistory();
        return;
    }
    // Rows the file refused go first; these wait behind them.
    if (!heldBack_.empty() && (!retryDue() || !writeHeldBack())) {
        // A fresh file for a damaged one got the whole history, these too.
        if (wroteWhole_) return;
        // The new rows go to the end even when a part of the backlog has just been written, so the
        // rows still reach the file oldest first.
        heldBack_.insert(heldBack_.end(), rows.begin(), rows.end());
        return;
    }
    // Tested only after the backlog, so that a call without new rows still tries the rows held
    // back.
    if (rows.empty()) return;
    const std::exception_ptr failure = writeRows(rows);
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const SqliteError& e) {
        logger().error("Error saving to database: " + std::string(e.what()));
        if (HistoryDatabase::isCorruption(e)) {
            // The fresh file gets the whole history, which covers the rows writeRows() has just
            // put into heldBack_, so the message below does not apply.
            startAfresh(e);
            return;
        }
    } catch (const std::exception& e) {
        logger().error("Error saving to database: " + std::string(e.what()));
    }
    logger().error("The history's rows that " + file_.string() +
                   " refused are kept in memory and written once it takes them again");
}

// Returns the failure instead of throwing it, so that callers can tell corruption from a passing
// refusal. With 1200 rows the parts are 0-511, 512-1023 and 1024-1199; if the second is refused,
// the first stays in the file and the 688 rows from 512 on are held back. db_ must not be null.
std::exception_ptr HistoryWriter::writeRows(Rows rows) {
    for (std::size_t from = 0; from < rows.size(); from += partSize) {
        const std::size_t to = std::min(rows.size(), from + partSize);
        try {
            if (to - from == 1) {
                db_->insert(rows[from].serial, rows[from].timestamp, rows[from].value);
            } else {
                db_->insert(std::span<const Row>(rows).subspan(from, to - from));
            }
        } catch (...) {
            // A part goes in whole or not at all, and its rows stay as they
            // were: the refused one and those after it wait for the next try.
            heldBack_.insert(heldBack_.end(), std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(from)),
                             std::make_move_iterator(rows.end()));
            // A refusal counts as a try, so the next one waits a full retryInterval_.
            lastTry_ = std::chrono::steady_clock::now();
            return std::current_exception();
        }
    }
    return nullptr;
}

bool HistoryWriter::writeHeldBack() {
    // Taken out first because writeRows() appends what is refused to heldBack_; rows left there
    // would be doubled. After a partial success only the rest is back in it, in the old order, and
    // the result is still false so that newer rows keep waiting.
    Rows rows = std::move(heldBack_);
    heldBack_.clear();
    const std::size_t count = rows.size();
    const std::exception_ptr failure = writeRows(std::move(rows));
    if (!failure) {
        logger().info("Wrote the rows of the history that " + file_.string() + " had refused (" +
                      std::to_string(count) + ")");
        return true;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const SqliteError& e) {
        if (HistoryDatabase::isCorruption(e)) {
            logger().error("Error saving to database: " + std::string(e.what()));
            startAfresh(e);
        }
    } catch (...) {
        // still refused; said when the file first refused them
    }
    return false;
}

// Does not ask retryDue(), since no later try follows. With no open file there is nothing to try.
void HistoryWriter::flush() {
    std::lock_guard lock(lock_);
    if (!db_ || heldBack_.empty()) return;
    if (!writeHeldBack()) {
        logger().error("The history's last " + std::to_string(heldBack_.size()) + " rows could not be written to " +
                       file_.string() + " and are lost");
    }
}

void HistoryWriter::startAfresh(const SqliteError& cause) {
    try {
        db_->replaceDamaged(cause);
    } catch (const std::exception& failed) {
        logger().error("The recent-values store cannot be made afresh: " + std::string(failed.what()) +
                       "; the history is kept in memory only until " + file_.string() + " can be opened");
        // Without db_ the next save() that is due takes the reopening path, which writes the whole
        // history.
        db_.reset();
        lastTry_ = std::chrono::steady_clock::now();
        return;
    }
    writeWholeHistory();
}

void HistoryWriter::writeWholeHistory() {
    wroteWhole_ = true;
    // Takes the store's lock while lock_ is held. The store also empties its own list of unsaved
    // rows at that moment, so no entry is written twice.
    const std::vector<Entry> all = wholeHistory_();
    // The whole history goes in: rows held back before are part of it.
    heldBack_.clear();
    // In parts, so that the encoded rows of a long history are never all in
    // memory at once while the file takes them.
    bool refused = false;
    for (std::size_t from = 0; from < all.size(); from += partSize) {
        Rows rows;
        rows.reserve(partSize);
        for (std::size_t i = from; i < std::min(all.size(), from + partSize); ++i) {
            if (auto text = storedText(all[i].entry)) rows.push_back({all[i].serial, all[i].timestamp, std::move(*text)});
        }
        // After one refusal later parts are encoded but not tried: one that went in would overtake
        // the rows held back.
        if (refused) {
            heldBack_.insert(heldBack_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
            continue;
        }
        if (const std::exception_ptr failure = writeRows(std::move(rows))) {
            refused = true;
            try {
                // Corruption is not handled again here, which would call this method from within
                // itself; a later try at the held-back rows finds it.
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                logger().error("Error saving to database: " + std::string(e.what()) + "; the rows it refused are "
                               "kept in memory and written once it takes them again");
            } catch (...) {
            }
        }
    }
}

// Held-back rows are dropped even without an open file. A row exactly at limit goes too, as in the
// store, which drops entries once their age reaches its ttl.
void HistoryWriter::deleteBefore(double limit) {
    std::lock_guard lock(lock_);
    // Rows held back that the history no longer holds are not written.
    std::erase_if(heldBack_, [&](const Row& row) { return row.timestamp <= limit; });
    if (!db_) return;
    try {
        db_->deleteBefore(limit);
    } catch (const SqliteError& e) {
        // Other failures go to the caller, and the store passes them on to whoever waits for the
        // deletion.
        if (!HistoryDatabase::isCorruption(e)) throw;
        logger().error("Error cleaning the history file: " + std::string(e.what()));
        startAfresh(e);
    }
}

}  // namespace quorral
