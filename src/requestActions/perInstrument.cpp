#include "requestActions/perInstrument.h"

#include "Device/Disconnected.h"
#include "logger.h"

#include <future>
#include <stdexcept>

namespace quorral {

namespace {

std::optional<Json> served(std::string_view action, const InstrumentPart& part) {
    try {
        return part.entry();
    } catch (const std::exception& e) {
        logger().error(std::string(action) + " failed on device " + part.serial + ": " + failureText(e));
        return instrumentErrorEntry(part.serial, e);
    } catch (...) {
        const std::runtime_error unknown("unknown error");
        logger().error(std::string(action) + " failed on device " + part.serial + ": unknown error");
        return instrumentErrorEntry(part.serial, unknown);
    }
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

}  // namespace quorral
