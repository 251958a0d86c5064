#include "logger.h"

#include "common/logLine.h"

#include "constants.h"
#include "common/jsonText.h"
#include "common/numberText.h"
#include "rotatingFileSink.h"
#include "common/threadName.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include <atomic>
#include <cstdlib>

namespace quorral {

namespace logdetail {
void appendText(std::string& out, std::string_view s) { out += s; }
void appendText(std::string& out, const Json& j) {
    if (j.is_string()) {
        out += j.get_ref<const std::string&>();
    } else {
        appendReplyText(out, j);
    }
}
void appendText(std::string& out, double d) { appendFloatText(out, d); }
void appendText(std::string& out, const std::exception& e) { out += e.what(); }
}  // namespace logdetail

namespace {

// Writes the level in capitals: INFO, WARNING, ERROR.
class UpperLevelFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = msg.level == spdlog::level::err       ? "ERROR"
                                : msg.level == spdlog::level::warn    ? "WARNING"
                                                                      : "INFO";
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

#ifdef _WIN32
constexpr const char* lineEnd = "\r\n";
#else
constexpr const char* lineEnd = "\n";
#endif

std::shared_ptr<RotatingFileSink> makeSink(const std::filesystem::path& file, std::uintmax_t maxBytes, int backups,
                                           bool openNow, spdlog::level::level_enum threshold) {
    auto sink = std::make_shared<RotatingFileSink>(file, maxBytes, backups, openNow);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, lineEnd);
    formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
    sink->set_formatter(std::move(formatter));
    sink->set_level(threshold);
    return sink;
}

}  // namespace

LoggerClass::LoggerClass(const std::filesystem::path& dataDir, std::map<std::string, bool, std::less<>> categories,
                         std::uintmax_t maxBytes) {
    for (const auto& [name, on] : categories) categories_[name] = on;
    const auto logs = dataDir / "logs";
    std::filesystem::create_directories(logs);
    std::vector<spdlog::sink_ptr> sinks{
        makeSink(logs / "debug.log", maxBytes, 2, true, spdlog::level::debug),
        makeSink(logs / "warning.log", maxBytes, 1, true, spdlog::level::warn),
        makeSink(logs / "error.log", maxBytes, 1, false, spdlog::level::err),
    };
    loggerobject = std::make_shared<spdlog::logger>("logger", sinks.begin(), sinks.end());
    loggerobject->set_level(spdlog::level::debug);
    loggerobject->flush_on(spdlog::level::warn);
    flusher_ = std::thread([this] {
        nameThisThread("log-flush");
        flushPeriodically();
    });
}

LoggerClass::~LoggerClass() {
    {
        std::lock_guard lock(flusherMutex_);
        stopping_ = true;
    }
    flusherWake_.notify_all();
    flusher_.join();
    flush();
}

void LoggerClass::flush() const { loggerobject->flush(); }

void LoggerClass::flushPeriodically() {
    std::unique_lock lock(flusherMutex_);
    while (!flusherWake_.wait_for(lock, flushInterval, [this] { return stopping_; })) {
        lock.unlock();
        flush();
        lock.lock();
    }
}

bool LoggerClass::enabled(LogType type) const {
    auto it = categories_.find(type.name);
    return it == categories_.end() || it->second.load(std::memory_order_relaxed);
}

bool LoggerClass::switchCategory(std::string_view name, bool on) {
    auto it = categories_.find(name);
    if (it == categories_.end()) return false;
    it->second.store(on, std::memory_order_relaxed);
    return true;
}

void LoggerClass::write(Level level, const std::string& message) {
    const auto spdLevel = level == Level::error     ? spdlog::level::err
                          : level == Level::warning ? spdlog::level::warn
                                                    : spdlog::level::info;
    // Outside text (an instrument's reply, a client's command, the cloud's
    // request, a broker's answer) must not make a line of its own or send
    // control bytes to whoever reads the log: every entry is checked, and
    // only one that needs an escape is copied.
    std::string_view text = message;
    std::string escaped;
    if (!isOneLineText(text)) {
        escaped = oneLineText(text);
        text = escaped;
    }
    if (text.size() > maxLogTextBytes) {
        const std::string capped = cappedLogText(text);
        loggerobject->log(spdLevel, spdlog::string_view_t(capped.data(), capped.size()));
        return;
    }
    loggerobject->log(spdLevel, spdlog::string_view_t(text.data(), text.size()));
}

namespace {
std::atomic<LoggerClass*> current{nullptr};
// The logger made by logger(); it lives until the process ends.
std::atomic<LoggerClass*> processWide{nullptr};
}

LoggerClass& logger() {
    if (auto* installed = current.load(std::memory_order_acquire)) return *installed;
    static LoggerClass* processLogger = [] {
        auto* created = new LoggerClass(constants().basePath, constants().loggingConfig);
        created->info("Logger initiallized.");
        processWide.store(created, std::memory_order_release);
        std::atexit([] { processWide.load(std::memory_order_acquire)->flush(); });
        LoggerClass* expected = nullptr;
        current.compare_exchange_strong(expected, created, std::memory_order_acq_rel);
        return created;
    }();
    auto* installed = current.load(std::memory_order_acquire);
    return installed ? *installed : *processLogger;
}

LoggerClass* exchangeLogger(LoggerClass* replacement) {
    return current.exchange(replacement, std::memory_order_acq_rel);
}

}  // namespace quorral
