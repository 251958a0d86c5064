#pragma once
// The process-wide log: three files in the data directory's "logs" folder
// (debug.log, warning.log, error.log), one line per entry
// "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message", whatever the message holds:
// its control characters and the bytes that are no part of valid UTF-8 are
// escaped (common/logLine.h), and a long one is cut. Lines are buffered: a
// warning or an error is flushed at once (with the lines before it), the
// rest at the latest after `flushInterval`, and everything when the logger
// ends, at flush() and at the process's exit.
#include "NotifierInterface.h"
#include "common/json.h"

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace spdlog {
class logger;
}

namespace quorral {

// Category of an info entry; categories switched off in the logging table
// are not written (unknown categories are on).
struct LogType {
    std::string_view name;
};

namespace logdetail {
void appendText(std::string& out, std::string_view s);
void appendText(std::string& out, const Json& j);
void appendText(std::string& out, double d);
void appendText(std::string& out, const std::exception& e);

template <class T>
void appendArg(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, Json>) {
        appendText(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "True" : "False";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        appendText(out, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        appendText(out, std::string_view(value));
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        appendText(out, std::string_view(value.string()));
    } else if constexpr (std::is_base_of_v<std::exception, T>) {
        appendText(out, static_cast<const std::exception&>(value));
    } else {
        appendText(out, Json(value));
    }
}

template <class... A>
std::string join(const A&... args) {
    std::string out;
    bool first = true;
    ((out += first ? "" : " ", first = false, appendArg(out, args)), ...);
    return out;
}
}  // namespace logdetail

class LoggerClass : public NotifierInterface {
public:
    static constexpr std::uintmax_t defaultMaxBytes = 52428800;
    static constexpr std::chrono::milliseconds flushInterval{250};

    // Creates the "logs" folder (and any missing parent) under dataDir and
    // opens debug.log and warning.log for appending; error.log is opened by
    // its first entry. Throws when the folder or the files cannot be made.
    LoggerClass(const std::filesystem::path& dataDir, std::map<std::string, bool, std::less<>> categories,
                std::uintmax_t maxBytes = defaultMaxBytes);
    ~LoggerClass() override;

    template <class... A>
    void info(LogType type, const A&... args) {
        if (enabled(type)) write(Level::info, logdetail::join(args...));
    }
    template <class... A>
    void info(const A&... args) {
        info(LogType{"general"}, args...);
    }
    template <class... A>
    void warning(const A&... args) {
        write(Level::warning, logdetail::join(args...));
    }
    template <class... A>
    void error(const A&... args) {
        write(Level::error, logdetail::join(args...));
    }

    void addMessage(const std::string& m) override { info(m); }

    // Switches a category of the table the logger was made with on or off,
    // from any thread; false (and nothing changes) for a category that is
    // not in the table.
    bool switchCategory(std::string_view name, bool on);

    // Writes every buffered line to the files.
    void flush() const;

private:
    enum class Level { info, warning, error };
    bool enabled(LogType type) const;
    void write(Level level, const std::string& message);
    void flushPeriodically();

    std::map<std::string, std::atomic<bool>, std::less<>> categories_;
    std::shared_ptr<spdlog::logger> loggerobject;

    std::mutex flusherMutex_;
    std::condition_variable flusherWake_;
    bool stopping_ = false;
    std::thread flusher_;
};

// The process-wide logger, created on first use in the data directory with
// the built-in category switches; its first entry is "Logger initiallized.".
// Its buffered lines are flushed when the process exits.
LoggerClass& logger();

// Puts another logger in place of the process-wide one and returns the one
// in place before (null when none was made yet). The caller keeps the
// replacement alive while it is in place. Used to point a test's log at a
// folder of its own.
LoggerClass* exchangeLogger(LoggerClass* replacement);

}  // namespace quorral
