#include "common/childProcess.h"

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

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& args, const ChildOptions& options) {
    if (args.empty()) throw ChildStartError("No program given");
    std::vector<char*> argv;
    for (const auto& part : args) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    // Standard input is a socket, so that a child that stops reading
    // ends the write with an error, not with SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        for (int* p : {in, out, err, report}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
        throw ChildStartError(std::strerror(e));
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        for (int* p : {in, out, err, report}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
        throw ChildStartError(std::strerror(e));
    }
    if (child == 0) {
        int input = in[0];
        if (!options.input) input = ::open("/dev/null", O_RDONLY);
        ::dup2(input, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execvp(argv[0], argv.data());
        const int e = errno;
        const ssize_t ignored = ::write(report[1], &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }
    closeFd(in[0]);
    closeFd(out[1]);
    closeFd(err[1]);
    closeFd(report[1]);
    int childErr = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &childErr, sizeof childErr);
    } while (got < 0 && errno == EINTR);
    closeFd(report[0]);
    if (got == sizeof childErr) {
        closeFd(in[1]);
        closeFd(out[0]);
        closeFd(err[0]);
        ::waitpid(child, nullptr, 0);
        throw ChildStartError(std::string("[Errno ") + std::to_string(childErr) + "] " + std::strerror(childErr) +
                              ": '" + args[0] + "'");
    }

    ChildResult result;
    std::string pending = options.input.value_or("");
    std::size_t written = 0;
    if (!options.input || pending.empty()) closeFd(in[1]);
    if (in[1] >= 0) ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool killed = false;
    while (out[0] >= 0 || err[0] >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out[0] >= 0) fds[n++] = {out[0], POLLIN, 0};
        if (err[0] >= 0) fds[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(child, SIGKILL);
            killed = true;
            break;
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in[1]) {
                const ssize_t w = ::send(in[1], pending.data() + written, pending.size() - written, MSG_NOSIGNAL);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = pending.size();
                if (written >= pending.size()) closeFd(in[1]);
                continue;
            }
            char buffer[4096];
            const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
            if (r > 0) {
                std::string& target = fds[i].fd == out[0] ? result.out : result.err;
                if (target.size() < options.maxOutput) {
                    target.append(buffer, std::min(static_cast<std::size_t>(r), options.maxOutput - target.size()));
                }
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (fds[i].fd == out[0]) closeFd(out[0]);
                else closeFd(err[0]);
            }
        }
    }
    closeFd(in[1]);
    closeFd(out[0]);
    closeFd(err[0]);
    // Overwrite the copy of a secret handed to the child.
    std::fill(pending.begin(), pending.end(), '\0');
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) throw std::runtime_error("'" + args[0] + "' did not end within its time-out");
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace quorral
