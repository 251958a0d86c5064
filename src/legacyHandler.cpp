#include "legacyHandler.h"

#include "textLines.h"

#include <boost/locale/encoding_errors.hpp>
#include <boost/locale/encoding_utf.hpp>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <random>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorral {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view killModeText = "KillMode=";
constexpr std::string_view killModeLine = "KillMode=process\n";

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::vector<std::string> readUnitLines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throwErrno("cannot open " + path.string());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throwErrno("cannot read " + path.string());
    try {
        boost::locale::conv::utf_to_utf<char>(text.data(), text.data() + text.size(), boost::locale::conv::stop);
    } catch (const boost::locale::conv::conversion_error&) {
        throw std::runtime_error(path.string() + " is not UTF-8 text");
    }
    return splitLines(text);
}

// Writes `text` to a new file beside `path` and renames it over `path`, so
// that the unit file is either the old or the complete new one. A symbolic
// link is followed, and the file keeps its mode and (where allowed) owner.
#if defined(_WIN32)
void replaceFile(const fs::path& path, const std::string& text) {
    const fs::path target = fs::canonical(path);
    const fs::path temporary =
        target.parent_path() / ("." + target.filename().string() + "." + std::to_string(std::random_device{}()));
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        file.close();
        if (!file) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw std::runtime_error("cannot write " + temporary.string());
        }
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("cannot replace", target, ec);
    }
}
#else
void replaceFile(const fs::path& path, const std::string& text) {
    const fs::path target = fs::canonical(path);
    struct stat original {};
    if (::stat(target.c_str(), &original) != 0) throwErrno("cannot inspect " + target.string());

    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throwErrno("cannot create a file beside " + target.string());
    const auto fail = [&](const std::string& what) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = error;
        throwErrno(what);
    };
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write " + temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, original.st_mode & 07777) != 0) fail("cannot set the mode of " + temporary);
    if (::fchown(fd, original.st_uid, original.st_gid) != 0) {
        // Only the owner may stay unchanged here; the content is what counts.
    }
    if (::fsync(fd) != 0) fail("cannot write " + temporary);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        throwErrno("cannot write " + temporary);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        throwErrno("cannot replace " + target.string());
    }
}
#endif

}  // namespace

void ensure_killmode_process(const fs::path& path, std::ostream& out) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        out << "Error: " << path.string() << " no service file found." << std::endl;
        return;
    }
    const std::vector<std::string> lines = readUnitLines(path);

    bool hasKillMode = false;
    for (const std::string& line : lines) hasKillMode = hasKillMode || line.find(killModeText) != std::string::npos;
    if (hasKillMode) return;

    std::vector<std::string> updated;
    updated.reserve(lines.size() + 1);
    bool inService = false;
    bool inserted = false;
    for (const std::string& line : lines) {
        const std::string_view trimmed = trimWhitespace(line);
        if (trimmed.starts_with("[Service]")) {
            inService = true;
        } else if (inService && trimmed.starts_with("[") && !inserted) {
            updated.emplace_back(killModeLine);
            inserted = true;
            inService = false;
        }
        updated.push_back(line);
    }
    if (inService && !inserted) {
        if (!updated.empty() && !updated.back().ends_with('\n')) updated.back() += '\n';
        updated.emplace_back(killModeLine);
    }

    std::string text;
    for (const std::string& line : updated) text += line;
    replaceFile(path, text);
}

void ensure_killmode_process(const fs::path& path) { ensure_killmode_process(path, std::cout); }

void fixServiceUnit(std::string_view gatewaySerial, const fs::path& path, std::ostream& out, std::ostream& err) {
    if (gatewaySerial.empty()) return;
    try {
        ensure_killmode_process(path, out);
    } catch (const std::exception& error) {
        err << "Error: could not update " << path.string() << ": " << error.what() << std::endl;
    }
}

void fixServiceUnit(std::string_view gatewaySerial) {
    fixServiceUnit(gatewaySerial, service_file, std::cout, std::cerr);
}

}  // namespace quorral
