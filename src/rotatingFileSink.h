#pragma once
// A size-rotated log file output: "name" rotates to "name.1", "name.1" to
// "name.2" and so on, keeping a fixed number of backups. An empty file is
// never rotated, so one oversized entry is written whole. Lines are
// buffered: they reach the file when the buffer fills, at a flush, at a
// rotation and when the output closes.
//
// A line reaches the file whole or not at all. When the file takes only
// part of what is written (a full disk, a quota, any write error), the cut
// line is taken back off the file and the lines not written wait in the
// buffer while it has room; the flushes try them again. Lines that find no
// room are lost and counted, and once the file takes lines again the count
// follows the waiting lines as a line of its own ("<n> lines of this log
// were lost: <reason>"), at WARNING, or at ERROR in an output that takes
// errors only. A file left by an earlier run with a cut last line is
// continued on a line of its own.
#include <spdlog/sinks/base_sink.h>

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>

namespace quorral {

class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Writes to a descriptor as write(2) does; a test puts a disk that
    // fills up in its place.
    using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t size);

    RotatingFileSink(std::filesystem::path path, std::uintmax_t maxBytes, int backups, bool openNow,
                     WriteFunction write = nullptr);
    ~RotatingFileSink() override;

    static constexpr std::size_t bufferBytes = 64 * 1024;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open();
    void close();
    void rotate();
    std::filesystem::path backupName(int i) const;
    // Writes the buffer; false when the file did not take all of it (the
    // whole lines it took are gone from the buffer, the rest wait).
    bool writeBuffer();
    // After a write that stopped `done` bytes into the buffer.
    void keepWholeLines(std::size_t done);
    // A write failed with `error`.
    void failed(int error);
    // Throws the report of a failure, once until the file takes lines again.
    void reportFailure();
    // Writes what waits and, once it is written, the count of lost lines.
    bool catchUp();
    std::string lostLinesNote() const;

    std::filesystem::path path_;
    std::uintmax_t maxBytes_;
    int backups_;
    WriteFunction write_;
    int fd_ = -1;
    // The bytes in the file.
    std::uintmax_t written_ = 0;
    // Whole lines not written yet.
    std::string buffer_;
    // Since a write failed and until the file takes lines again.
    bool failing_ = false;
    bool reportDue_ = false;
    int failure_ = 0;
    std::uintmax_t lost_ = 0;
};

}  // namespace quorral
