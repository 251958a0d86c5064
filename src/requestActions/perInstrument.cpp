/*
 * Runs the parts of a request so that a failure in one becomes an entry in the reply instead of
 * ending the request. Both list builders go through served(), which catches what a part throws,
 * logs it and returns an error entry in the list's own form. serveInstruments may spread the parts
 * over threads and collects Json, while serveRenderedInstruments works on the calling thread and
 * collects finished text.
 */
#include "requestActions/perInstrument.h"

#include "Device/Disconnected.h"
#include "logger.h"

#include "common/threadName.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace quorral {

namespace {

// The part's entry, or its error entry when it fails.
template <class Entry, class Part>
Entry served(std::string_view action, const Part& part, const std::function<Entry(const Json&)>& errorEntry) {
    // Nothing a part throws leaves this function, which askSideBySide relies on: an exception
    // escaping a helper thread would end the program.
    try {
        return part.entry();
    } catch (const std::exception& e) {
        logger().error(std::string(action) + " failed on device " + part.serial + ": " + failureText(e));
        return errorEntry(instrumentErrorEntry(part.serial, e));
    } catch (...) {
        const std::runtime_error unknown("unknown error");
        logger().error(std::string(action) + " failed on device " + part.serial + ": unknown error");
        return errorEntry(instrumentErrorEntry(part.serial, unknown));
    }
}

std::optional<Json> served(std::string_view action, const InstrumentPart& part) {
    return served<std::optional<Json>>(action, part, [](const Json& error) { return std::optional<Json>(error); });
}

}  // namespace

Json instrumentErrorEntry(const std::string& serial, const std::exception& error) {
    return Json{{"serial", serial}, {"status", "error"}, {"message", failureText(error)}};
}

void askSideBySide(std::string_view action, std::size_t count, const std::function<void(std::size_t)>& ask) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // fetch_add gives each index to exactly one thread. Every thread stops at its first index
        // past the end, so next finishes above count.
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) ask(i);
    };
    // The calling thread works too, so one fewer helper is needed: count 5 gives 5 - 1 = 4, count
    // 100 gives 32 - 1 = 31, and 1 or 0 gives none, the inner min keeping 0 from wrapping around.
    const std::size_t helpers = std::min(count, maxAskingThreads) - std::min<std::size_t>(count, 1);
    // Declared after next and work, so it is destroyed first: the joins finish while the helpers'
    // references to both are still valid.
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t t = 1; t <= helpers; ++t) {
        // Cut to 11 characters, so that with a space and a number up to 31 the name has at most
        // 14, within the 15 that Linux allows for a thread name.
        threads.emplace_back([&, name = std::string(action.substr(0, 11)) + " " + std::to_string(t)] {
            nameThisThread(name);
            work();
        });
    }
    work();
    // The threads are joined as they go out of scope.
}

std::vector<Json> serveInstruments(std::string_view action, std::vector<InstrumentPart> parts, bool overTheLink) {
    // One slot per part, sized beforehand: threads write to different elements without a lock, and
    // the order of the parts survives whichever finishes first.
    std::vector<std::optional<Json>> entries(parts.size());
    const auto serve = [&](std::size_t i) { entries[i] = served(action, parts[i]); };
    if (overTheLink && parts.size() > 1) {
        askSideBySide(action, parts.size(), serve);
    } else {
        for (std::size_t i = 0; i < parts.size(); ++i) serve(i);
    }
    std::vector<Json> out;
    for (auto& entry : entries) {
        if (entry) out.push_back(std::move(*entry));
    }
    return out;
}

RenderedJson serveRenderedInstruments(std::string_view action, const std::vector<RenderedPart>& parts,
                                      std::size_t logLimit) {
    using Entry = std::shared_ptr<const RenderedJson>;
    const std::function<Entry(const Json&)> errorEntry = [logLimit](const Json& error) {
        auto entry = std::make_shared<RenderedJson>(logLimit);
        entry->value(error);
        return Entry(std::move(entry));
    };
    RenderedJson list(logLimit);
    list.beginArray();
    for (const auto& part : parts) {
        // A null entry, from an instrument that has none, leaves no gap in the list.
        if (auto entry = served<Entry>(action, part, errorEntry)) list.elements(std::move(entry));
    }
    list.endArray();
    return list;
}

}  // namespace quorral
