#include "rotatingFileSink.h"

#include "common/fileDescriptor.h"

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace quorral {

namespace fs = std::filesystem;

RotatingFileSink::RotatingFileSink(fs::path path, std::uintmax_t maxBytes, int backups, bool openNow,
                                   WriteFunction write)
    : path_(std::move(path)), maxBytes_(maxBytes), backups_(backups), write_(write ? write : &::write) {
    if (openNow) open();
}

RotatingFileSink::~RotatingFileSink() { close(); }

void RotatingFileSink::open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path_.string() + ": " + std::strerror(errno));
    struct stat info {};
    written_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::uintmax_t>(info.st_size) : 0;
    // A run that ended while its last line was cut: the next line starts
    // on a line of its own.
    char last = '\n';
    if (written_ > 0) {
        const FileDescriptor reader(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (reader && ::pread(reader.get(), &last, 1, static_cast<off_t>(written_ - 1)) != 1) last = '\n';
    }
    if (last != '\n') buffer_.insert(0, 1, '\n');
}

void RotatingFileSink::close() {
    if (fd_ < 0) return;
    catchUp();
    ::close(fd_);
    fd_ = -1;
}

fs::path RotatingFileSink::backupName(int i) const {
    return fs::path(path_.string() + "." + std::to_string(i));
}

void RotatingFileSink::rotate() {
    // The lines that wait belong to this file; while it takes none, it is
    // not rotated.
    if (!writeBuffer()) return;
    ::close(fd_);
    fd_ = -1;
    for (int i = backups_ - 1; i >= 1; --i) {
        if (fs::exists(backupName(i))) {
            fs::remove(backupName(i + 1));
            fs::rename(backupName(i), backupName(i + 1));
        }
    }
    fs::remove(backupName(1));
    fs::rename(path_, backupName(1));
    open();
}

bool RotatingFileSink::writeBuffer() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = write_(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int error = n < 0 ? errno : ENOSPC;
        keepWholeLines(done);
        failed(error);
        return false;
    }
    written_ += done;
    buffer_.clear();
    return true;
}

void RotatingFileSink::keepWholeLines(std::size_t done) {
    const std::size_t whole = done == 0 ? 0 : buffer_.rfind('\n', done - 1) + 1;  // npos + 1 is 0
    std::size_t taken = done;
    if (whole < done) {
        // The cut line comes off the file again; where that cannot be done
        // (not a plain file), its rest is written first next time.
        struct stat info {};
        if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::uintmax_t>(info.st_size) >= done - whole &&
            ::ftruncate(fd_, info.st_size - static_cast<off_t>(done - whole)) == 0) {
            taken = whole;
        }
    }
    written_ += taken;
    buffer_.erase(0, taken);
}

void RotatingFileSink::failed(int error) {
    if (!failing_) reportDue_ = true;
    failing_ = true;
    failure_ = error;
}

void RotatingFileSink::reportFailure() {
    // spdlog's error handler writes it on the standard error output.
    if (std::exchange(reportDue_, false)) throw spdlog::spdlog_ex("cannot write " + path_.string(), failure_);
}

std::string RotatingFileSink::lostLinesNote() const {
    const std::string text = std::to_string(lost_) + (lost_ == 1 ? " line" : " lines") +
                             " of this log were lost: " + std::strerror(failure_);
    const auto level = std::max(spdlog::level::warn, static_cast<spdlog::level::level_enum>(level_.load()));
    const spdlog::details::log_msg note(spdlog::string_view_t("logger"), level,
                                        spdlog::string_view_t(text.data(), text.size()));
    spdlog::memory_buf_t line;
    formatter_->format(note, line);
    return std::string(line.data(), line.size());
}

bool RotatingFileSink::catchUp() {
    if (!writeBuffer()) return false;
    if (lost_ > 0) {
        buffer_ = lostLinesNote();
        lost_ = 0;
        if (!writeBuffer()) return false;
    }
    failing_ = false;
    return true;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (fd_ < 0) open();
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // While the file takes nothing, only the flushes try it again.
    if (!failing_) {
        const std::uintmax_t size = written_ + buffer_.size();
        if (size > 0 && size + line.size() >= maxBytes_) {
            std::error_code ec;
            const bool regular = !fs::exists(path_, ec) || fs::is_regular_file(path_, ec);
            if (regular) rotate();
        }
        if (!failing_ && !buffer_.empty() && buffer_.size() + line.size() > bufferBytes) writeBuffer();
    }
    // Once a line is lost, every later one is, until the count of them is
    // written in their place.
    if (failing_ && (lost_ > 0 || (!buffer_.empty() && buffer_.size() + line.size() > bufferBytes))) {
        ++lost_;
    } else {
        buffer_.append(line.data(), line.size());
    }
    reportFailure();
}

void RotatingFileSink::flush_() {
    if (fd_ < 0) return;
    catchUp();
    reportFailure();
}

}  // namespace quorral
