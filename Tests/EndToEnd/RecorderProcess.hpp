#pragma once

// Runs the recorder program as a child process with its three standard streams on pipes.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wexi::end_to_end {

#ifdef WEXI_BINARY_DIR
inline std::string recorderPath() {
    return std::string(WEXI_BINARY_DIR) + "/Sources/WexiRecorderMac/wexi-recorder-macos";
}
// The test build of the same program, with the synthetic camera in place of the machine's.
inline std::string syntheticCameraRecorderPath() {
    return recorderPath() + "-synthetic-camera";
}
#endif

class RecorderProcess {
public:
    // Starts the program with the arguments (the program path is added in front) and the
    // environment of this process changed by `environment` (an empty optional removes a key).
#ifdef WEXI_BINARY_DIR
    RecorderProcess(std::vector<std::string> arguments,
                    const std::map<std::string, std::optional<std::string>>& environment = {})
        : RecorderProcess(recorderPath(), std::move(arguments), environment) {}
#endif

    // With `outputFile`, standard output goes to that file instead of a pipe.
    RecorderProcess(const std::string& program, std::vector<std::string> arguments,
                    const std::map<std::string, std::optional<std::string>>& environment,
                    const char* outputFile = nullptr) {
        // A program that has already ended must show up as a failed write, not kill the test.
        std::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view text(*entry);
            const auto equals = text.find('=');
            if (equals != std::string_view::npos) {
                variables[std::string(text.substr(0, equals))] =
                    std::string(text.substr(equals + 1));
            }
        }
        for (const auto& [key, value] : environment) {
            if (value) {
                variables[key] = *value;
            } else {
                variables.erase(key);
            }
        }
        std::vector<std::string> envStrings;
        for (const auto& [key, value] : variables) {
            envStrings.push_back(key + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& entry : envStrings) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        if (outputFile) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile, O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        }
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        const int spawned =
            ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        input_ = in[1];
        output_ = out[0];
        error_ = err[0];
        if (spawned != 0) {
            throw std::runtime_error(std::string("spawn failed: ") + std::strerror(spawned));
        }
    }

    ~RecorderProcess() {
        closeInput();
        if (pid_ > 0 && !exitStatus_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        closeOutput();
        ::close(error_);
    }

    RecorderProcess(const RecorderProcess&) = delete;
    RecorderProcess& operator=(const RecorderProcess&) = delete;

    // Writes bytes to the program's standard input; false when the pipe is closed.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(input_, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }
    bool writeLine(std::string_view line) {
        return write(std::string(line) + "\n");
    }

    // Writes the line again and again, as a host that keeps sending commands without reading
    // the answers, until the program has taken nothing from its input for `patience`: its input
    // pipe is then full. How many lines went in.
    std::size_t writeUntilInputIsFull(std::string_view line, std::chrono::milliseconds patience) {
        const std::string bytes = std::string(line) + "\n";
        const int flags = ::fcntl(input_, F_GETFL);
        ::fcntl(input_, F_SETFL, flags | O_NONBLOCK);
        std::size_t lines = 0;
        std::size_t written = 0; // of the line under way
        for (;;) {
            const ssize_t count = ::write(input_, bytes.data() + written, bytes.size() - written);
            if (count > 0) {
                written += static_cast<std::size_t>(count);
                if (written == bytes.size()) {
                    written = 0;
                    ++lines;
                }
                continue;
            }
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0 && errno == EAGAIN) {
                pollfd room{input_, POLLOUT, 0};
                if (::poll(&room, 1, static_cast<int>(patience.count())) > 0) {
                    continue;
                }
            }
            break;
        }
        ::fcntl(input_, F_SETFL, flags);
        return lines;
    }

    // How many bytes the program has written to its standard output that nobody has read yet.
    std::size_t unreadOutputBytes() const {
        int count = 0;
        return ::ioctl(output_, FIONREAD, &count) == 0
                   ? static_cast<std::size_t>(count) + outputBuffer_.size()
                   : 0;
    }

    void closeInput() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
    }

    // Closes this end of the program's standard output: its writes then fail with a broken pipe.
    void closeOutput() {
        if (output_ >= 0) {
            ::close(output_);
            output_ = -1;
        }
    }

    // The next line of standard output; no value at its end, or when nothing came for a long
    // while (a hang, reported by the caller).
    std::optional<std::string>
    readLine(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
        return readLineFrom(output_, outputBuffer_, patience);
    }
    std::optional<std::string>
    readErrorLine(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
        return readLineFrom(error_, errorBuffer_, patience);
    }

    // Everything still to come on standard output and standard error, up to their end.
    std::string remainingOutput() {
        return drain(output_, outputBuffer_);
    }
    std::string remainingErrors() {
        return drain(error_, errorBuffer_);
    }

    // Waits for the program to end; its exit status, or -1 when it was killed by a signal.
    int wait() {
        if (!exitStatus_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return *exitStatus_;
    }

    // Waits for the program to end, no longer than `patience`; its exit status (-1 when it was
    // killed by a signal), or none when it is still running.
    std::optional<int> waitFor(std::chrono::milliseconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!exitStatus_) {
            int status = 0;
            const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
            if (ended == pid_) {
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return exitStatus_;
    }

    pid_t pid() const {
        return pid_;
    }

private:
    static std::optional<std::string> readLineFrom(int fd, std::string& buffer,
                                                   std::chrono::milliseconds patience) {
        for (;;) {
            const auto feed = buffer.find('\n');
            if (feed != std::string::npos) {
                std::string line = buffer.substr(0, feed);
                buffer.erase(0, feed + 1);
                return line;
            }
            pollfd descriptor{fd, POLLIN, 0};
            const int ready = ::poll(&descriptor, 1, static_cast<int>(patience.count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return std::nullopt;
            }
            char chunk[65536];
            const ssize_t count = ::read(fd, chunk, sizeof chunk);
            if (count <= 0) {
                if (!buffer.empty()) {
                    std::string rest = std::move(buffer);
                    buffer.clear();
                    return rest;
                }
                return std::nullopt;
            }
            buffer.append(chunk, static_cast<std::size_t>(count));
        }
    }

    static std::string drain(int fd, std::string& buffer) {
        std::string all = std::move(buffer);
        buffer.clear();
        char chunk[65536];
        for (;;) {
            pollfd descriptor{fd, POLLIN, 0};
            if (::poll(&descriptor, 1, 20000) <= 0) {
                break;
            }
            const ssize_t count = ::read(fd, chunk, sizeof chunk);
            if (count <= 0) {
                break;
            }
            all.append(chunk, static_cast<std::size_t>(count));
        }
        return all;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::string outputBuffer_;
    std::string errorBuffer_;
    std::optional<int> exitStatus_;
};

} // namespace wexi::end_to_end
