/*
 * Holds what the network tests share: flags for what the namespace can do, the relay's test
 * credentials, a coturn process and a way to run a coroutine from a test. A test program defines
 * g_env and fills it in main() before any test reads it. Coturn writes its configuration, starts
 * the server and polls the port, so a test checks ready() before it probes. run_on_runtime() then
 * blocks the test thread until the probe is done.
 */
#pragma once
// What the network namespace of the connectivity runs offers, and a coturn
// listening on the relay port inside it.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/run_awaitable.hpp"
#include "core/runtime.hpp"
#include "webrtc/child_process.hpp"

namespace nqw::connectivity::test {

// Everything starts as false, so a test needing a feature skips itself unless main() managed to
// set it up.
struct NetworkEnv {
    bool isolated = false;    // a private namespace: port 3478 is ours
    bool nat = false;         // relay traffic from 127.0.0.1 arrives from 127.0.0.2
    bool black_hole = false;  // 127.0.0.3 drops everything
};
extern NetworkEnv g_env;

inline constexpr const char* kTurnUser = "nqw-probe";
// Written into coturn's configuration and passed by the tests from the same constant, so the two
// cannot drift apart.
inline constexpr const char* kTurnPassword = "relay-secret-7f3a";
// Must match the address in the iptables drop rule that the test programs add.
inline constexpr const char* kBlackHole = "127.0.0.3";

// Tries a real connection and closes it at once. It suits loopback, where a closed port refuses
// immediately; a silent address would block for the system's connect timeout.
inline bool tcp_listening(const char* ip, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// coturn on 127.0.0.1 and ::1, port 3478, long-term credentials.
class Coturn {
public:
    Coturn() {
        namespace fs = std::filesystem;
        // The process id separates parallel test programs, and the counter separates servers
        // started one after another in the same one.
        dir_ = fs::temp_directory_path() / ("nqw-conn-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "turnserver.conf")
            << "listening-ip=127.0.0.1\nlistening-ip=::1\nrelay-ip=127.0.0.1\nlistening-port=3478\n"
               "min-port=49152\nmax-port=49300\nrealm=nqw.test\nlt-cred-mech\n"
            << "user=" << kTurnUser << ":" << kTurnPassword << "\n"
            << "fingerprint\nno-tls\nno-dtls\nno-cli\nno-multicast-peers\nallow-loopback-peers\n"
            << "userdb=" << (dir_ / "turndb").string() << "\npidfile=" << (dir_ / "turnserver.pid").string()
            << "\nlog-file=" << (dir_ / "turnserver.log").string() << "\nsimple-log\n";
        // Started only after the configuration file has been written and closed by the statement
        // above.
        proc_ = std::make_unique<webrtc::test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/turnserver", "-c", (dir_ / "turnserver.conf").string()}, true);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Tries every 20 ms for up to 10 s and stores the last result in ready_. A server that
        // does not come up leaves it false and throws nothing.
        while (std::chrono::steady_clock::now() < end && !(ready_ = tcp_listening("127.0.0.1", 3478)))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The process is asked to end and its handle released before the directory goes, because its
    // log and pid files live there. The error code overload keeps a failed removal from throwing
    // out of the destructor.
    ~Coturn() {
        if (proc_->started()) kill(proc_->pid(), SIGTERM);
        proc_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ready() const { return ready_; }
    static bool installed() { return std::filesystem::exists("/usr/bin/turnserver"); }

private:
    static inline int count_ = 0;
    std::filesystem::path dir_;
    std::unique_ptr<webrtc::test::ChildProcess> proc_;
    bool ready_ = false;
};

// Runs `a` on the shared runtime, as the Python method does, bounded.
template <class T>
T run_on_runtime(asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // On passing the limit the callback throws, so a hanging probe fails its test and does not
    // block the whole program.
    return nqw::test::run_awaitable(core::get_runtime()->executor(), std::move(a), limit,
                                    [] { throw std::runtime_error("timed out"); });
}

}  // namespace nqw::connectivity::test
