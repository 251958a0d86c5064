/*
 * Starts a program by fork and exec and learns through a pipe whether the exec worked: a
 * successful exec closes the child's end, so the parent reads end of file, while a failed step
 * sends its errno. The path, argument arrays and group list are built before the fork, because the
 * child may only make async-signal-safe calls and must not allocate. The parent then watches for
 * an early end if asked to, and hands a child that is still running to a background wait.
 */
#include "common/detachedStart.h"

#include "common/fileDescriptor.h"
#include "common/stoppableSleep.h"
#include "common/workerThreads.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quorral {

namespace {

// The result borrows the characters of texts, which must stay alive and unchanged while it is
// used. exec needs the null pointer at the end.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

// Reports errno to the parent and ends the child.
[[noreturn]] void failChild(int report) {
    // Saved first, since write may change errno.
    const int err = errno;
    const ssize_t ignored = ::write(report, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeChild(const char* path, char* const* argv, char* const* envp, const DetachedStart& how,
                              const std::vector<gid_t>& groups, int report) {
    const auto fail = [report] { failChild(report); };
    if (how.newSession) ::setsid();
    // The signal mask and an ignored SIGPIPE would both survive exec, so the new program would
    // inherit the caller's settings without these resets.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, nullptr);
    if (how.quiet) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) fail();
        for (int fd = 0; fd < 3; ++fd) {
            if (::dup2(null, fd) < 0) fail();
        }
        // When a standard stream was closed in the caller, open may return 0, 1 or 2; that
        // descriptor is now a standard stream and has to stay open.
        if (null > 2) ::close(null);
    }
    // Spares the report descriptor, which must still carry a later failure and is closed by exec
    // itself. With report at 7 the two calls cover 3 to 6 and 8 upwards.
    if (report > 3) ::close_range(3, static_cast<unsigned>(report - 1), 0);
    ::close_range(static_cast<unsigned>(report + 1), UINT_MAX, 0);
    if (how.identity) {
        // The user is changed last, because giving up root also gives up the right to set the
        // groups.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(how.identity->gid) != 0 ||
            ::setuid(how.identity->uid) != 0) {
            fail();
        }
    }
    // Comes after the change of user, so the folder must be accessible to the new identity.
    if (how.folder && ::chdir(how.folder->c_str()) != 0) fail();
    if (envp != nullptr) {
        ::execve(path, argv, envp);
    } else {
        ::execv(path, argv);
    }
    // Reached only when exec failed, as a successful exec does not return.
    failChild(report);
}

// How often a child still running is looked at.
constexpr std::chrono::milliseconds childPoll{100};

// The waits for children still running. They end at the program's end
// (with its static objects), when a child that outlives the program (the
// restart helper) is no longer waited for.
WorkerThreads& childWaiters() {
    static WorkerThreads waiters;
    return waiters;
}

std::string exitText(int status) {
    return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                             : "signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t pos = 0;
    // The <= lets a trailing colon yield one last empty entry. Empty entries mean the current
    // folder: "/usr/bin::/bin" searches /usr/bin, then ".", then /bin.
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

void startDetached(const std::vector<std::string>& argvText, const DetachedStart& how) {
    if (argvText.empty()) throw std::runtime_error("No program given");
    std::string path = argvText[0];
    if (path.find('/') == std::string::npos) path = findOnPath(path);
    if (path.empty()) throw std::runtime_error(std::string(std::strerror(ENOENT)) + ": '" + argvText[0] + "'");
    const auto argv = pointers(argvText);
    // An environment that is given but empty still yields an array with its null pointer, so it
    // differs from none, which passes nullptr and keeps the caller's.
    const auto envp = how.environment ? pointers(*how.environment) : std::vector<char*>{};
    std::vector<gid_t> groups;
    if (how.identity) groups.assign(how.identity->groups.begin(), how.identity->groups.end());

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    FileDescriptor reportRead(ends[0]);
    FileDescriptor reportWrite(ends[1]);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error(std::strerror(errno));
    if (child == 0) {
        becomeChild(path.c_str(), argv.data(), how.environment ? envp.data() : nullptr, how, groups,
                    reportWrite.get());
    }
    // The parent has to drop its own write end, or the read below would wait for an end of file
    // that cannot come.
    reportWrite.close();
    int childErr = 0;
    ssize_t got;
    do {
        got = ::read(reportRead.get(), &childErr, sizeof childErr);
    } while (got < 0 && errno == EINTR);
    reportRead.close();
    // A whole int means the child failed before the new program ran. It is exiting, so it is
    // collected here before the throw.
    if (got == sizeof childErr) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error(std::string(std::strerror(childErr)) + ": '" + argvText[0] + "'");
    }

    const auto deadline = std::chrono::steady_clock::now() + how.settle;
    while (how.settle.count() > 0) {
        int status = 0;
        // Looked at before the deadline is tested, so even a very short settling time gets one
        // check. An end with status 0 counts as started and is already collected.
        if (::waitpid(child, &status, WNOHANG) == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
            throw std::runtime_error(argvText[0] + " ended with " + exitText(status));
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running: its end is collected in the background.
    childWaiters().start("wait " + std::to_string(child), [child](std::stop_token stop) {
        do {
            const pid_t ended = ::waitpid(child, nullptr, WNOHANG);
            // An interrupted call is tried again; any other error means there is nothing left to
            // collect.
            if (ended == child || (ended < 0 && errno != EINTR)) return;
        } while (sleepUnlessStopped(stop, childPoll));
    });
}

}  // namespace quorral
