#include "rotatingFileSink.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace quorral {

namespace fs = std::filesystem;

RotatingFileSink::RotatingFileSink(fs::path path, std::uintmax_t maxBytes, int backups, bool openNow,
                                   std::chrono::milliseconds reopenInterval)
    : path_(std::move(path)), maxBytes_(maxBytes), backups_(backups), reopenInterval_(reopenInterval) {
    if (openNow) open();
}

RotatingFileSink::~RotatingFileSink() { close(); }

bool RotatingFileSink::open() {
    lastOpen_ = std::chrono::steady_clock::now();
    std::error_code made;
    fs::create_directories(path_.parent_path(), made);
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) {
        if (!said_) {
            const std::string cause = made ? made.message() : std::strerror(errno);
            std::cerr << "Cannot open the log file " << path_.string() << ": " << cause
                      << "; its lines are dropped until it can be opened (tried every "
                      << std::chrono::duration_cast<std::chrono::seconds>(reopenInterval_).count() << " s)"
                      << std::endl;
        }
        said_ = true;
        return false;
    }
    said_ = false;
    // Lines gather in this buffer until the next flush.
    std::setvbuf(file_, nullptr, _IOFBF, bufferBytes);
    std::error_code ec;
    auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : size;
    return true;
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
    if (!open()) throw std::runtime_error("cannot open " + path_.string() + " again after its rotation");
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (!file_) {
        if (said_ && std::chrono::steady_clock::now() - lastOpen_ < reopenInterval_) return;
        if (!open()) return;
    }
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
