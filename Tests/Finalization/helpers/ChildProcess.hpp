/*
 * Starts a program with fork and exec and hands the parent its standard output line by line. The
 * constructor leaves the parent with the pid and the pipe's read end; readLine collects bytes in a
 * buffer until a newline appears. wait reaps the child once and keeps its status, which the
 * destructor checks before killing a child not yet waited for.
 */
#pragma once

// A child process with its standard output on a pipe, for tests that kill it part-way.

#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wexi::testing_support {

class ChildProcess {
public:
    // environment: NAME=value entries added to this process's own.
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment = {}) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the executed program; the copy dup2 makes on
        // standard output lacks that flag and survives.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            std::vector<char*> args;
            for (const std::string& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            // putenv keeps the pointer itself, so the strings must live until execv, as the
            // child's copy of the vector does.
            for (const std::string& entry : environment)
                ::putenv(const_cast<char*>(entry.c_str()));
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // With the parent's write end closed, read can report the end of output once the child's
        // side closes.
        out_ = fds[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (out_ >= 0)
            ::close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of its standard output, or nothing at its end or after timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // Buffered text is searched before the deadline, so a complete line is returned even
            // with a zero timeout. From "a\nbc" it returns "a" and keeps "bc" for the next call.
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd fd{out_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    void kill(int signal) { ::kill(pid_, signal); }

    // The wait status once it has ended.
    int wait() {
        // waitpid can reap a child only once, so later calls return the stored status.
        if (!status_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = status;
        }
        return *status_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

} // namespace wexi::testing_support
