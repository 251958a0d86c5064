/*
 * Gives tests temporary folders, whole-file reading and writing, and a log they can inspect.
 * CapturedLog builds on the others: it places a logger in its own TempDir, makes it the
 * process-wide one and reads the log file back through readLines. The cleanup is tied to object
 * lifetime, so it also happens when a test leaves early.
 */
#pragma once
// Small helpers shared by the unit tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

namespace quorral::test {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorral-unit-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern
        // holds the real name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // Resolves links in the temporary path, so it compares equal to paths the tested code has
        // resolved.
        path_ = std::filesystem::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes `content` byte for byte to `relative`, creating its folders.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
        // The argument must be relative: with an absolute path, operator/ would drop path_ and
        // write outside the folder.
        const auto file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so the content is written out
        // before the path is returned.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        return file;
    }

private:
    std::filesystem::path path_;
};

// A file that can't be opened reads as an empty string.
inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Unlike TempDir::write, this needs the parent folder to exist.
inline void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<std::string> readLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace quorral::test

#include "logger.h"

namespace quorral::test {

// Points the process-wide log at a temporary folder for one test.
class CapturedLog {
public:
    CapturedLog() : logger_(dir_.path(), {{"Pellora", false}}), previous_(exchangeLogger(&logger_)) {}
    // Runs before the members are destroyed, so the process-wide pointer no longer refers to
    // logger_ when that goes away.
    ~CapturedLog() { exchangeLogger(previous_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // The messages of debug.log, each as "LEVEL - message".
    std::vector<std::string> lines() const {
        logger_.flush();
        std::vector<std::string> out;
        // Drops the 26 characters in front of the level; a shorter line would make substr throw.
        for (const auto& line : readLines(dir_.path() / "logs" / "debug.log")) out.push_back(line.substr(26));
        return out;
    }
    bool contains(const std::string& text) const {
        for (const auto& line : lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    // The order matters: logger_ is built from dir_'s path and destroyed before the folder is
    // removed.
    TempDir dir_;
    LoggerClass logger_;
    LoggerClass* previous_;
};

}  // namespace quorral::test
