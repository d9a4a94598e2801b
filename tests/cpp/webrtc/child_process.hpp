#pragma once
// A child process with its stdin and stdout on pipes, read line by line with
// a bounded wait; killed and reaped when dropped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nqw::webrtc::test {

class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv, bool quiet_stderr = false) {
        // Everything the child needs is made before the fork: between fork
        // and exec the child of a threaded process may only make calls that
        // take no lock another thread could have held (malloc may hang for
        // good there, as seen under the sanitizers).
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (quiet_stderr) {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 2);
            }
            close(in[1]);
            close(out[0]);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~ChildProcess() {
        if (to_ >= 0) close(to_);
        if (pid_ > 0) {
            for (int i = 0; i < 50; ++i) {  // a short grace period, then kill
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(20000);
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (from_ >= 0) close(from_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    bool write_line(const std::string& line) {
        std::string s = line + "\n";
        const char* p = s.data();
        std::size_t left = s.size();
        while (left) {
            ssize_t n = ::write(to_, p, left);
            if (n <= 0) return false;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next line, or nullopt when none came within `limit` or the pipe closed.
    std::optional<std::string> read_line(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{from_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char tmp[65536];
            ssize_t n = ::read(from_, tmp, sizeof tmp);
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

}  // namespace nqw::webrtc::test
