/*
 * Forks a child, feeds its input and gathers both outputs in one poll loop, then reaps it and
 * turns its status into a result. Four descriptor pairs join the two processes: in, out and err
 * carry the standard streams, and report carries the errno of a failed exec. The parent reads
 * report first, which tells a program that cannot be started from one that runs and fails. It must
 * close its copies of the child's ends before reading, since an end of file comes only once the
 * last copy of a writing end is closed.
 */
#include "common/childProcess.h"

#include "common/fileDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace quorral {

namespace {

// Opens a pipe, or a socket pair; false with errno set.
bool openPair(FileDescriptor (&ends)[2], bool socket) {
    int fds[2];
    // Close-on-exec keeps these ends out of the started program; the copies that dup2 makes as 0,
    // 1 and 2 do not inherit the flag and stay open.
    const int rc = socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC);
    if (rc != 0) return false;
    ends[0] = FileDescriptor(fds[0]);
    ends[1] = FileDescriptor(fds[1]);
    return true;
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& args, const ChildOptions& options) {
    if (args.empty()) throw ChildStartError("No program given");
    // Built before the fork, so that the child need not allocate: another thread may have held the
    // heap's lock at the fork. The pointers lead into args, which outlives their use.
    std::vector<char*> argv;
    for (const auto& part : args) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);

    // Every end is closed on every way out.
    FileDescriptor in[2], out[2], err[2], report[2];
    // Standard input is a socket, so that a child that stops reading
    // ends the write with an error, not with SIGPIPE.
    if (!openPair(in, true) || !openPair(out, false) || !openPair(err, false) || !openPair(report, false)) {
        throw ChildStartError(std::strerror(errno));
    }
    const pid_t child = ::fork();
    if (child < 0) throw ChildStartError(std::strerror(errno));
    if (child == 0) {
        int input = in[0].get();
        if (!options.input) input = ::open("/dev/null", O_RDONLY);
        ::dup2(input, 0);
        ::dup2(out[1].get(), 1);
        ::dup2(err[1].get(), 2);
        ::execvp(argv[0], argv.data());
        // Saved at once, since the write may change errno.
        const int e = errno;
        const ssize_t ignored = ::write(report[1].get(), &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }
    in[0].close();
    out[1].close();
    err[1].close();
    report[1].close();
    int childErr = 0;
    ssize_t got;
    // A successful exec closes the child's end of report and the read gives 0 bytes; a failed one
    // gives a whole int. Either way the wait ends with the exec.
    do {
        got = ::read(report[0].get(), &childErr, sizeof childErr);
    } while (got < 0 && errno == EINTR);
    report[0].close();
    if (got == sizeof childErr) {
        in[1].close();
        out[0].close();
        err[0].close();
        ::waitpid(child, nullptr, 0);
        throw ChildStartError(std::string("[Errno ") + std::to_string(childErr) + "] " + std::strerror(childErr) +
                              ": '" + args[0] + "'");
    }

    ChildResult result;
    std::string pending = options.input.value_or("");
    std::size_t written = 0;
    // An empty input differs from none: the child then reads the socket and finds its end at once,
    // instead of /dev/null.
    if (!options.input || pending.empty()) in[1].close();
    // A blocking send of a large input could wait on a child that itself waits for its full output
    // pipe to be read.
    if (in[1]) ::fcntl(in[1].get(), F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool killed = false;
    while (out[0] || err[0]) {
        pollfd fds[3];
        int n = 0;
        if (out[0]) fds[n++] = {out[0].get(), POLLIN, 0};
        if (err[0]) fds[n++] = {err[0].get(), POLLIN, 0};
        if (in[1]) fds[n++] = {in[1].get(), POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(child, SIGKILL);
            killed = true;
            break;
        }
        // Waits a second at most, then the loop works out the time left anew. After an interrupted
        // poll revents are still 0, so the pass below does nothing.
        const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in[1].get()) {
                const ssize_t w = ::send(in[1].get(), pending.data() + written, pending.size() - written, MSG_NOSIGNAL);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A child that closed its input without reading it all is no failure: the rest is
                // dropped and the output still gathered.
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = pending.size();
                if (written >= pending.size()) in[1].close();
                continue;
            }
            char buffer[4096];
            const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
            if (r > 0) {
                std::string& target = fds[i].fd == out[0].get() ? result.out : result.err;
                // Output beyond maxOutput is read and thrown away, so that the child does not
                // block on a full pipe. With a bound of 5000 and 4096 bytes held, the next 4096
                // add only 904.
                if (target.size() < options.maxOutput) {
                    target.append(buffer, std::min(static_cast<std::size_t>(r), options.maxOutput - target.size()));
                }
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                // The loop goes on until both outputs have ended, so one may close long before the
                // other.
                if (fds[i].fd == out[0].get()) out[0].close();
                else err[0].close();
            }
        }
    }
    in[1].close();
    out[0].close();
    err[0].close();
    // Overwrite the copy of a secret handed to the child.
    std::fill(pending.begin(), pending.end(), '\0');
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Thrown only after waitpid, so the killed child does not remain as a zombie. The output
    // gathered so far is lost with the exception.
    if (killed) throw std::runtime_error("'" + args[0] + "' did not end within its time-out");
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace quorral
