#include "updates/elevatedStart.h"

#include "logger.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quorral {

namespace {

std::string joined(const std::vector<std::string>& cmd) {
    std::string out;
    for (const auto& part : cmd) {
        if (!out.empty()) out += ", ";
        out += "'" + part + "'";
    }
    return "[" + out + "]";
}

// Starts argv as a child of ours; returns its process id. Throws when the
// program cannot be executed.
pid_t spawn(const std::vector<std::string>& argvText, bool newSession) {
    std::vector<char*> argv;
    for (const auto& part : argvText) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw std::runtime_error(std::strerror(err));
    }
    if (child == 0) {
        if (newSession) ::setsid();
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != report[1]) ::close(fd);
        }
        ::execv(argv[0], argv.data());
        const int err = errno;
        const ssize_t ignored = ::write(report[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    int childErr = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &childErr, sizeof childErr);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == sizeof childErr) {
        ::waitpid(child, nullptr, 0);
        throw std::runtime_error(std::string(std::strerror(childErr)) + ": '" + argvText[0] + "'");
    }
    return child;
}

}  // namespace

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t pos = 0;
    while (pos <= dirs.size()) {
        const std::size_t colon = dirs.find(':', pos);
        std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    return {};
}

void run_as_admin_subprocess(const std::vector<std::string>& cmd, ElevationOptions options) {
    logger().info(joined(cmd));
    std::vector<std::string> argv;
    bool newSession = false;
    if (const std::string sudo = findOnPath("sudo"); !sudo.empty()) {
        argv = {sudo, "-n"};
        newSession = true;
    } else if (const std::string pkexec = findOnPath("pkexec"); !pkexec.empty()) {
        argv = {pkexec};
    } else {
        throw std::runtime_error("No method to elevate privileges (need pkexec or sudo)");
    }
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    const pid_t child = spawn(argv, newSession);

    const auto deadline = std::chrono::steady_clock::now() + options.settle;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
            const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                      : "signal " + std::to_string(WTERMSIG(status));
            throw std::runtime_error("The elevation did not start the updater (" + how + ")");
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running: the updater runs. Its end is collected in the background.
    std::thread([child] {
        int ignored = 0;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace quorral
