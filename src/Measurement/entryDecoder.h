#pragma once
// Decodes stored history entries on worker threads and hands the results
// back on the calling thread, in the order the entries were added. Used to
// read buffer.db at start, where decoding rows of the earlier JSON form
// (parsing every reading again) is what takes the time.
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

class CompactEntry;

class OrderedEntryDecoder {
public:
    using Entry = std::shared_ptr<CompactEntry>;  // null: an empty entry
    // A decoded entry: the tag and time stamp it was added with.
    using Done = std::function<void(std::size_t tag, double timestamp, Entry entry)>;
    // An entry that is not a stored reading: what is wrong with it.
    using Failed = std::function<void(std::size_t tag, const std::string& problem)>;

    // workers: how many batches may be decoded at once (at least one).
    OrderedEntryDecoder(Done done, Failed failed, unsigned workers);
    // Waits for the batches under way; their results are dropped.
    ~OrderedEntryDecoder();
    OrderedEntryDecoder(const OrderedEntryDecoder&) = delete;
    OrderedEntryDecoder& operator=(const OrderedEntryDecoder&) = delete;

    // Queues one entry; may hand back the results of earlier ones.
    void add(std::size_t tag, double timestamp, std::string_view stored);
    // Hands back the results of every entry added.
    void finish();

private:
    struct Item {
        std::size_t tag;
        double timestamp;
        std::string stored;
    };
    struct Result {
        std::size_t tag;
        double timestamp;
        Entry entry;
        bool decoded;
        std::string problem;
    };
    static constexpr std::size_t batchSize = 4096;

    void send();
    void deliver(std::vector<Result> results);

    Done done_;
    Failed failed_;
    std::size_t maxInFlight_;
    std::vector<Item> batch_;
    std::deque<std::future<std::vector<Result>>> inFlight_;
};

}  // namespace quorral
