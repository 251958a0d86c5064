#pragma once
// A size-rotated log file output: "name" rotates to "name.1", "name.1" to
// "name.2" and so on, keeping a fixed number of backups. An empty file is
// never rotated, so one oversized entry is written whole. Lines are
// buffered: they reach the file when the buffer fills, at a flush, at a
// rotation and when the output closes.
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace quorral {

class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::filesystem::path path, std::uintmax_t maxBytes, int backups, bool openNow);
    ~RotatingFileSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open();
    void close();
    void rotate();
    std::filesystem::path backupName(int i) const;

    static constexpr std::size_t bufferBytes = 64 * 1024;

    std::filesystem::path path_;
    std::uintmax_t maxBytes_;
    int backups_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
};

}  // namespace quorral
