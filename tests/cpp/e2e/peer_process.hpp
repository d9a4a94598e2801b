#pragma once
// The two ends of a tunnel as two tunnel_peer processes joined by a
// socketpair for their signalling; each reports on its stdout and is told
// to close on its stdin. Killed (and reaped) on destruction. Every
// descriptor is close-on-exec, so a child holds only its own ends and sees
// the other's end of the socket when that process goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace nqw::e2e {

class PeerProcess {
public:
    // `signal_fd` is handed to the child as fd 3 (none: -1, the child is
    // given `signal_arg` instead); `prefix` runs it through another program
    // (a network namespace, extra environment).
    PeerProcess(const std::string& exe, const std::string& role, int signal_fd, bool trickle,
                const std::string& settings_json, std::vector<std::string> prefix = {},
                std::string signal_arg = "3") {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (signal_fd >= 0) posix_spawn_file_actions_adddup2(&fa, signal_fd, 3);
        std::vector<std::string> args = std::move(prefix);
        for (auto a : {exe, role, signal_arg, std::string(trickle ? "1" : "0"), settings_json}) args.push_back(a);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~PeerProcess() {
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // The next report line, or nothing when none came within `limit`.
    std::optional<std::string> next_line(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const auto n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The first report line starting with `prefix` (the rest of it); lines
    // before it are kept in `skipped`.
    std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto line = next_line(left);
            if (!line) return std::nullopt;
            if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
            skipped.push_back(*line);
        }
    }
    void command(const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(stdin_, text.data(), text.size());
    }
    // Exit status once the process ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            ::usleep(5000);
        }
        return std::nullopt;
    }

    std::vector<std::string> skipped;

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    std::string buf_;
};

// A server-mode peer and a gateway peer signalling over one socketpair.
struct TwoProcessTunnel {
    std::optional<PeerProcess> server, gateway;
    std::string listen_addr;
    std::string error;

    bool open(const std::string& exe, bool trickle, const std::string& server_settings,
              const std::string& gateway_settings, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        int sp[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return fail("socketpair");
        gateway.emplace(exe, "gateway", sp[1], trickle, gateway_settings);
        server.emplace(exe, "server", sp[0], trickle, server_settings);
        ::close(sp[0]);
        ::close(sp[1]);
        if (!server->started() || !gateway->started()) return fail("spawn");
        auto addr = server->wait_for("listen ", limit);
        if (!addr) return fail("no listen line from the server peer");
        listen_addr = *addr;
        if (!server->wait_for("ready", limit)) return fail("server peer not ready");
        if (!gateway->wait_for("ready", limit)) return fail("gateway peer not ready");
        return true;
    }
    bool fail(std::string e) {
        if (error.empty()) error = std::move(e);
        return false;
    }
};

}  // namespace nqw::e2e
