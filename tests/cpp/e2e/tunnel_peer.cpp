// One end of a tunnel in a process of its own, as the host deploys it: the
// process-wide registry makes a server-mode tube (which offers and listens
// on loopback) or a gateway tube (which answers and opens backends), and the
// offer, the answer and trickled candidates travel over an inherited socket
// to the other end's process, one "<kind> <base64>" line each.
//
//   tunnel_peer server  <signal> <trickle 0|1> <server settings JSON>
//   tunnel_peer gateway <signal> <trickle 0|1> <gateway settings JSON>
//
// <signal> is an inherited socket's descriptor number, or
// "tcp-listen:<ip>:<port>" / "tcp-connect:<ip>:<port>" for a TCP connection
// made over the network the process runs in (so signalling shares the fate
// of that network).
//
// Reports on stdout, one line each: "listen <addr>" (server), "ready" once
// the tube's data channel is open, "closed <tube status>" when stdin ends or
// says "close" (the tube is then closed through the registry), or
// "error <text>". An ICE restart shows as "restart-offer" (this tube's
// "ice_restart_offer" signal, carried to the other end), "restart-answered"
// (the other end's restart offer applied and answered) and
// "restart-answer-applied"; "channel_closed <JSON>" for each such signal,
// "state <name>" for each "connection_state_changed" signal,
// and "gone" once the tube has left the registry. The process exits when
// its signal socket or stdin ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/logger.hpp"
#include "e2e/e2e_support.hpp"
#include "tube/tube.hpp"

namespace {

using namespace nqw;
using registry::TubePtr;
using registry::TubeRegistry;
using e2e::CandidateSink;
using e2e::on_runtime;

// With NQW_PEER_LOG_DIR set, the process's log goes to <dir>/<role>.log at
// debug level (for looking at a failed run; nothing reads it back).
class FileLogger : public log::Logger {
public:
    explicit FileLogger(FILE* f) : f_(f) {}
    bool enabled(log::Level) const noexcept override { return true; }
    void log(log::LogMessage&& r) noexcept override {
        std::lock_guard lk(mu_);
        const auto t = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
        std::fprintf(f_, "%lld.%06lld %s %s %s\n", static_cast<long long>(t / 1000000),
                     static_cast<long long>(t % 1000000), log::level_name(r.level), r.target.c_str(),
                     r.message.c_str());
        std::fflush(f_);  // the process may be killed
    }
    void flush() noexcept override {
        std::lock_guard lk(mu_);
        std::fflush(f_);
    }

private:
    std::mutex mu_;
    FILE* f_;
};

std::shared_ptr<FileLogger> install_file_logger(const std::string& role) {
    const char* dir = std::getenv("NQW_PEER_LOG_DIR");
    if (!dir || !*dir) return nullptr;
    FILE* f = std::fopen((std::string(dir) + "/" + role + ".log").c_str(), "w");
    if (!f) return nullptr;
    auto l = std::make_shared<FileLogger>(f);
    log::set_logger(l);
    log::set_max_level(log::LevelFilter::Debug);
    return l;
}

std::mutex out_mu;
void report(const std::string& line) {
    std::lock_guard lk(out_mu);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The signal socket: lines out under a lock, lines in on one thread.
class SignalLink {
public:
    explicit SignalLink(int fd) : fd_(fd) {}
    void send(const std::string& kind, const std::string& text_b64) {
        const std::string line = kind + " " + text_b64 + "\n";
        std::lock_guard lk(mu_);
        std::size_t off = 0;
        while (off < line.size()) {
            const auto n = ::write(fd_, line.data() + off, line.size() - off);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // The next line; nothing at the end of the socket.
    std::optional<std::string> next() {
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            char chunk[4096];
            const auto n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::mutex mu_;
    std::string buf_;
};

std::string decode(const std::string& b64) {
    auto r = core::decode_base64(b64, core::Base64Alphabet::Standard);
    if (!r.ok()) return {};
    return std::string(r.value().begin(), r.value().end());
}

void watch_ready(TubePtr t) {
    std::thread([t] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (t->get_status() == tube::TubeStatus::Ready) return report("ready");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        report("error not ready within 60 s");
    }).detach();
}

// Reports "gone" once the tube (when there is one) has left the registry.
void watch_gone(std::mutex& mu, TubePtr& slot) {
    std::thread([&mu, &slot] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (std::chrono::steady_clock::now() < end) {
            TubePtr t;
            {
                std::lock_guard lk(mu);
                t = slot;
            }
            if (t && !TubeRegistry::instance().get_tube_by_id(t->id)) return report("gone");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }).detach();
}

// The signal socket named on the command line; -1 on failure.
int open_signal(const std::string& arg) {
    const bool listen = arg.rfind("tcp-listen:", 0) == 0, connect = arg.rfind("tcp-connect:", 0) == 0;
    if (!listen && !connect) return std::atoi(arg.c_str());
    const std::string hp = arg.substr(arg.find(':') + 1);
    const auto colon = hp.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(hp.substr(colon + 1).c_str())));
    if (::inet_pton(AF_INET, hp.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
    if (listen) {
        const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 1) != 0) return -1;
        const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(l);
        return c;
    }
    // The listening end may not be up yet: retry for a bounded while.
    for (int i = 0; i < 500; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return c;
        ::close(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// The tube both roles create: the two-process conversation, its settings,
// and signals that travel over the link (or are reported).
registry::CreateTubeRequest tube_request(const std::string& settings_json, bool trickle, SignalLink& link) {
    registry::CreateTubeRequest req;
    req.conversation_id = "conv-two-process";
    const auto settings = nlohmann::json::parse(settings_json);
    for (auto& [k, v] : settings.items()) req.settings[k] = v;
    req.trickle_ice = trickle;
    req.callback_token = "token-two-process";
    req.client_version = "test-1.0";
    req.qzv_config = std::string("TEST_MODE_QZV_CONFIG");
    req.signal_sender = [&link](SignalMessage m) {
        if (m.kind == "icecandidate") link.send("cand", core::encode_base64(m.data, core::Base64Alphabet::Standard));
        if (m.kind == "ice_restart_offer") {
            link.send("restart-offer", m.data);  // already base64
            report("restart-offer");
        }
        if (m.kind == "channel_closed") report("channel_closed " + m.data);
        if (m.kind == "connection_state_changed") report("state " + m.data);
        return true;
    };
    return req;
}

// A restart offer from the far end is applied and answered; a restart
// answer is applied.
void apply_restart(const TubePtr& t, const std::string& kind, const std::string& body, SignalLink& link) {
    const bool offer = kind == "restart-offer";
    auto applied = on_runtime(tube::set_remote_description(t, decode(body), !offer));
    if (!applied.ok()) {
        report("error " + kind + ": " + applied.message());
        return;
    }
    if (!offer) {
        report("restart-answer-applied");
        return;
    }
    auto answer = on_runtime(t->create_offer_or_answer(false));
    if (!answer.ok()) {
        report("error restart answer: " + answer.message());
        return;
    }
    link.send("restart-answer", core::encode_base64(answer.value(), core::Base64Alphabet::Standard));
    report("restart-answered");
}

int run(const std::string& role, int fd, bool trickle, const std::string& settings_json) {
    const auto file_log = install_file_logger(role);
    SignalLink link(fd);
    CandidateSink sink;
    const registry::CreateTubeRequest req = tube_request(settings_json, trickle, link);
    auto& reg = TubeRegistry::instance();
    std::mutex tube_mu;  // `tube` is set by the signal reader, read at the close
    TubePtr tube;
    auto set_tube = [&](TubePtr t) {
        std::lock_guard lk(tube_mu);
        tube = t;
        sink.attach(std::move(t));
    };

    if (role == "server") {
        auto made = on_runtime(reg.create_tube_via_actor(req));
        if (!made.ok()) return report("error create_tube: " + made.message()), 1;
        auto result = made.value();
        set_tube(reg.get_tube_by_id(result["tube_id"]));
        link.send("offer", result["offer"]);
        report("listen " + result["actual_local_listen_addr"]);
    }

    // The signal reader: the gateway is made from the offer, the server
    // applies the answer, both take candidates.
    std::thread reader([&] {
        while (auto line = link.next()) {
            const auto sp = line->find(' ');
            const std::string kind = line->substr(0, sp);
            const std::string body = sp == std::string::npos ? "" : line->substr(sp + 1);
            if (kind == "cand") {
                sink.add(decode(body));
            } else if (kind == "offer" && role == "gateway") {
                auto g = req;
                g.initial_offer_sdp = body;
                auto made = on_runtime(reg.create_tube_via_actor(g));
                if (!made.ok()) {
                    report("error create_tube: " + made.message());
                    continue;
                }
                auto result = made.value();
                auto t = reg.get_tube_by_id(result["tube_id"]);
                set_tube(t);
                link.send("answer", result["answer"]);
                watch_ready(t);
            } else if (kind == "answer" && role == "server") {
                TubePtr t;
                {
                    std::lock_guard lk(tube_mu);
                    t = tube;
                }
                auto applied = on_runtime(tube::set_remote_description(t, decode(body), true));
                if (!applied.ok()) report("error set answer: " + applied.message());
                watch_ready(t);
            } else if (kind == "restart-offer" || kind == "restart-answer") {
                TubePtr t;
                {
                    std::lock_guard lk(tube_mu);
                    t = tube;
                }
                apply_restart(t, kind, body, link);
            }
        }
    });
    reader.detach();
    watch_gone(tube_mu, tube);

    std::string cmd;
    while (std::getline(std::cin, cmd) && cmd != "close") {
    }
    TubePtr t;
    {
        std::lock_guard lk(tube_mu);
        t = tube;
    }
    if (t) {
        auto closed = on_runtime(reg.close_tube_via_actor(t->id, std::nullopt));
        report("closed " + (closed.ok() ? std::string(tube::tube_status_name(t->get_status())) : closed.message()));
    }
    // The stack's threads are not joined: the process ends here.
    if (file_log) file_log->flush();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s server|gateway <signal-fd|tcp-listen:ip:port|tcp-connect:ip:port> <trickle 0|1> <settings JSON>\n", argv[0]);
        return 2;
    }
    const int fd = open_signal(argv[2]);
    if (fd < 0) {
        report("error no signal connection");
        return 1;
    }
    return run(argv[1], fd, std::string(argv[3]) == "1", argv[4]);
}
