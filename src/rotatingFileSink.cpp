#include "rotatingFileSink.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorral {

namespace fs = std::filesystem;

RotatingFileSink::RotatingFileSink(fs::path path, std::uintmax_t maxBytes, int backups, bool openNow)
    : path_(std::move(path)), maxBytes_(maxBytes), backups_(backups) {
    if (openNow) open();
}

RotatingFileSink::~RotatingFileSink() { close(); }

void RotatingFileSink::open() {
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) throw std::runtime_error("cannot open " + path_.string() + ": " + std::strerror(errno));
    // Lines gather in this buffer until the next flush.
    std::setvbuf(file_, nullptr, _IOFBF, bufferBytes);
    std::error_code ec;
    auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : size;
}

void RotatingFileSink::close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

fs::path RotatingFileSink::backupName(int i) const {
    return fs::path(path_.string() + "." + std::to_string(i));
}

void RotatingFileSink::rotate() {
    close();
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

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (!file_) open();
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (size_ > 0 && size_ + line.size() >= maxBytes_) {
        std::error_code ec;
        const bool regular = !fs::exists(path_, ec) || fs::is_regular_file(path_, ec);
        if (regular) rotate();
    }
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
        throw std::runtime_error("cannot write " + path_.string() + ": " + std::strerror(errno));
    }
    size_ += line.size();
}

void RotatingFileSink::flush_() {
    if (file_ && std::fflush(file_) != 0) {
        throw std::runtime_error("cannot write " + path_.string() + ": " + std::strerror(errno));
    }
}

}  // namespace quorral
