#pragma once
// A child process for servers a test runs (a database, a proxy): started
// from a prepared argv, optionally as another user, with its output in a
// file; killed, then reaped, at the end at the latest.
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nqw::test {

using namespace std::chrono_literals;

// A child process run from a prepared argv; killed (then reaped) at the end
// at the latest, and sent `death_signal` should this process die first.
class SupervisedChild {
public:
    SupervisedChild() = default;
    SupervisedChild(const SupervisedChild&) = delete;
    SupervisedChild& operator=(const SupervisedChild&) = delete;
    ~SupervisedChild() { stop(SIGKILL, 5s); }

    // `out_fd`: where stdout and stderr go (-1 keeps ours). `uid`/`gid`:
    // switched to first when set.
    bool start(const std::vector<std::string>& args, int out_fd, std::optional<std::pair<uid_t, gid_t>> as = std::nullopt,
               int death_signal = SIGKILL) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (pid_ > 0) return false;  // one child at a time
        status_.reset();
        pid_ = ::fork();
        if (pid_ < 0) {
            pid_ = -1;
            return false;
        }
        if (pid_ == 0) {
            // Only async-signal-safe calls from here to exec.
            if (out_fd >= 0) {
                ::dup2(out_fd, 1);
                ::dup2(out_fd, 2);
            }
            if (as) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(as->second) != 0 || ::setuid(as->first) != 0) ::_exit(126);
            }
            // Set after the switch of user, which clears it.
            ::prctl(PR_SET_PDEATHSIG, death_signal);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return true;
    }
    // Exit status once it ended; nothing while it still runs.
    std::optional<int> poll() {
        if (pid_ <= 0) return status_;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return status_;
    }
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && !poll() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        return poll();
    }
    // Sends `sig` and waits for the end; SIGKILL after `limit`.
    // Never signals anything but a started, unreaped child: kill() with a
    // pid of -1 or 0 would reach every process we may signal.
    void stop(int sig, std::chrono::milliseconds limit) {
        if (pid_ <= 0 || poll()) return;
        ::kill(pid_, sig);
        if (wait(limit)) return;
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        wait(10s);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace nqw::test
