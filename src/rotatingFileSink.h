#pragma once
// A size-rotated log file output: "name" rotates to "name.1", "name.1" to
// "name.2" and so on, keeping a fixed number of backups. An empty file is
// never rotated, so one oversized entry is written whole. Lines are
// buffered: they reach the file when the buffer fills, at a flush, at a
// rotation and when the output closes.
//
// A file that cannot be opened (its folder on a read-only or full disk, no
// access) is said once on the standard error stream; its lines are dropped
// and it is tried again every `reopenInterval`, with its folder.
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace quorral {

class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr std::chrono::seconds defaultReopenInterval{30};

    RotatingFileSink(std::filesystem::path path, std::uintmax_t maxBytes, int backups, bool openNow,
                     std::chrono::milliseconds reopenInterval = defaultReopenInterval);
    ~RotatingFileSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    // Opens the file (making its folder); false when it cannot, said on
    // the standard error stream the first time.
    bool open();
    void close();
    void rotate();
    std::filesystem::path backupName(int i) const;

    static constexpr std::size_t bufferBytes = 64 * 1024;

    std::filesystem::path path_;
    std::uintmax_t maxBytes_;
    int backups_;
    std::chrono::milliseconds reopenInterval_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
    std::chrono::steady_clock::time_point lastOpen_{};
    bool said_ = false;  // the failure to open is said
};

}  // namespace quorral
