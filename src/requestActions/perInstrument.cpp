#include "requestActions/perInstrument.h"

#include "Device/Disconnected.h"
#include "logger.h"

#include <future>
#include <stdexcept>

namespace quorral {

namespace {

// The part's entry, or its error entry when it fails.
template <class Entry, class Part>
Entry served(std::string_view action, const Part& part, const std::function<Entry(const Json&)>& errorEntry) {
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

std::vector<Json> serveInstruments(std::string_view action, std::vector<InstrumentPart> parts, bool overTheLink) {
    std::vector<std::optional<Json>> entries;
    if (overTheLink && parts.size() > 1) {
        std::vector<std::future<std::optional<Json>>> running;
        running.reserve(parts.size());
        for (const auto& part : parts)
            running.push_back(std::async(std::launch::async, [&action, &part] { return served(action, part); }));
        for (auto& future : running) entries.push_back(future.get());
    } else {
        for (const auto& part : parts) entries.push_back(served(action, part));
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
        if (auto entry = served<Entry>(action, part, errorEntry)) list.elements(std::move(entry));
    }
    list.endArray();
    return list;
}

}  // namespace quorral
