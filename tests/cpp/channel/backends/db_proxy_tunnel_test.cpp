// psql on the server-mode end's listener, through both channels and the
// scripted database proxy behind the gateway end, to a PostgreSQL server of
// the test's own.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <asio/read.hpp>
#include <nlohmann/json.hpp>

#include "tunnel_fixture.hpp"

namespace nqw::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
namespace fs = std::filesystem;

// The PostgreSQL programs, newest major version first; empty when none.
fs::path postgres_bin_dir() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        fs::path bin = e.path() / "bin";
        if (fs::exists(bin / "initdb") && fs::exists(bin / "postgres") && fs::exists(bin / "psql")) found.push_back(bin);
    }
    auto major = [](const fs::path& bin) { return std::strtol(bin.parent_path().filename().c_str(), nullptr, 10); };
    std::sort(found.begin(), found.end(), [&](const fs::path& a, const fs::path& b) { return major(a) > major(b); });
    return found.empty() ? fs::path() : found.front();
}

constexpr const char* kMissingPostgres =
    "PostgreSQL server and client are not installed (no /usr/lib/postgresql/*/bin with initdb, postgres and psql); "
    "install the packages in scripts/deps/dbproxy-tests.txt";

// A child process run from a prepared argv; killed (then reaped) at the end
// at the latest, and sent `death_signal` should this process die first.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(SIGKILL, 5s); }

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

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::uint16_t free_loopback_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

// A PostgreSQL cluster of its own in a temporary directory, listening on
// 127.0.0.1 only, trusting local connections for the superuser `user`.
// Running as root, the server runs as the package's `postgres` user.
class PostgresServer {
public:
    static constexpr const char* user = "nqw";
    std::string error;  // empty when the server is up
    std::uint16_t port = 0;
    fs::path bin;

    PostgresServer() {
        bin = postgres_bin_dir();
        if (bin.empty()) {
            error = kMissingPostgres;
            return;
        }
        std::string tmpl = (fs::temp_directory_path() / "nqw-pg-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            error = "mkdtemp failed";
            return;
        }
        dir_ = tmpl;
        if (::geteuid() == 0) {
            passwd* pw = ::getpwnam("postgres");
            if (!pw) {
                error = "running as root but there is no 'postgres' user (it comes with the postgresql package)";
                return;
            }
            as_ = std::make_pair(pw->pw_uid, pw->pw_gid);
            if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                error = "chown of the cluster directory failed";
                return;
            }
        }
        if (!init_cluster()) return;
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = free_loopback_port();
            if (start_server()) return;
            // Another process may have taken the port meanwhile: try another.
            if (error.find("could not bind") == std::string::npos && error.find("already in use") == std::string::npos) return;
        }
    }
    ~PostgresServer() {
        server_.stop(SIGINT, 30s);  // fast shutdown
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    // A psql against the tunnel's listener: its output (stdout and stderr)
    // and exit status, bounded in time.
    std::pair<std::string, int> psql(std::uint16_t listen_port, const std::string& args) const {
        const std::string cmd = "PGCONNECT_TIMEOUT=10 PGGSSENCMODE=disable timeout -k 5 60 " + (bin / "psql").string() +
                                " -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + std::to_string(listen_port) + " -U " +
                                user + " -d postgres " + args + " 2>&1";
        return run_command(cmd);
    }
    fs::path dir() const { return dir_; }

private:
    fs::path dir_;
    std::optional<std::pair<uid_t, gid_t>> as_;
    Child server_;

    int open_log(const std::string& name) {
        int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0 && as_) (void)::fchown(fd, as_->first, as_->second);
        return fd;
    }

    bool init_cluster() {
        int fd = open_log("initdb.log");
        Child initdb;
        bool started = initdb.start({(bin / "initdb").string(), "-D", (dir_ / "data").string(), "-U", user, "-A", "trust",
                                     "--no-sync", "--no-instructions", "-E", "UTF8", "--locale=C"},
                                    fd, as_);
        ::close(fd);
        auto rc = started ? initdb.wait(120s) : std::nullopt;
        if (rc == std::optional<int>(0)) return true;
        error = "initdb failed (" + (rc ? std::to_string(*rc) : std::string("no exit in 120 s")) + "): " +
                read_file(dir_ / "initdb.log");
        return false;
    }

    bool start_server() {
        const std::string log = "postgres-" + std::to_string(port) + ".log";
        int fd = open_log(log);
        bool started = server_.start({(bin / "postgres").string(), "-D", (dir_ / "data").string(), "-p", std::to_string(port),
                                      "-c", "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + dir_.string(),
                                      "-c", "shared_buffers=16MB", "-c", "max_connections=20", "-c", "fsync=off", "-c",
                                      "logging_collector=off"},
                                     fd, as_, SIGQUIT);
        ::close(fd);
        if (!started) {
            error = "fork failed";
            return false;
        }
        // Ready once the server says so in its log.
        auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            std::string text = read_file(dir_ / log);
            if (text.find("ready to accept connections") != std::string::npos) {
                error.clear();
                return true;
            }
            if (server_.poll()) {
                error = "postgres exited: " + text;
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        error = "postgres not ready within 60 s: " + read_file(dir_ / log);
        server_.stop(SIGQUIT, 10s);
        return false;
    }
};

// The scripted proxy of tests/peers in `mode`, relaying to `db_port`.
struct DbProxyPeer {
    Child proc;
    unsigned port = 0;
    fs::path record;
    DbProxyPeer(const std::string& mode, std::uint16_t db_port, int clients, const char* ready_delay = "0") {
        record = fs::temp_directory_path() /
                 ("nqw-dbproxy-" + std::to_string(::getpid()) + "-" + mode + "-" + std::to_string(db_port) + ".jsonl");
        fs::remove(record);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        bool started = proc.start({"/usr/bin/python3", std::string(NQW_PEERS_DIR) + "/db_proxy_peer.py", "--mode", mode, "--db",
                                   "127.0.0.1:" + std::to_string(db_port), "--clients", std::to_string(clients), "--record",
                                   record.string(), "--timeout", "30", "--ready-delay", ready_delay},
                                  fds[1]);
        ::close(fds[1]);
        FILE* out = ::fdopen(fds[0], "r");
        char line[64] = {};
        if (!started || !out || !std::fgets(line, sizeof line, out) || std::sscanf(line, "PORT %u", &port) != 1) port = 0;
        if (out) std::fclose(out);
    }
    ~DbProxyPeer() {
        proc.stop(SIGTERM, 5s);
        std::error_code ec;
        fs::remove(record, ec);
    }
    // One record per client served so far.
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        std::ifstream f(record);
        for (std::string line; std::getline(f, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(std::move(j));  // a line still being written is not yet one
        }
        return out;
    }
};

SettingsMap client_settings() { return {{"conversationType", "postgresql"}, {"tunnelType", "database"}}; }

SettingsMap gateway_settings(unsigned proxy_port) {
    return {{"conversationType", "postgresql"},
            {"tunnelType", "database"},
            {"databaseType", "postgresql"},
            {"proxy", {{"proxy_host", "127.0.0.1"}, {"proxy_port", proxy_port}}},
            {"db_params", {{"hostname", "db.internal"}, {"port", "5432"}, {"username", PostgresServer::user},
                           {"database", "postgres"}, {"password", "secret"}}}};
}

bool maps_empty(TunnelPair& t) { return t.client_conns() == 0 && t.gateway_conns() == 0; }

TEST(DbProxyTunnel, PsqlQueriesThroughTheProxy) {
    PostgresServer pg;
    ASSERT_TRUE(pg.error.empty()) << pg.error;
    // psql speaks first: its opening bytes wait at the tunnel while the
    // proxy takes its time over the dialogue.
    DbProxyPeer peer("relay", pg.port, 16, "0.3");
    ASSERT_NE(peer.port, 0u);
    IoPool pool;
    TunnelPair t(pool, client_settings(), gateway_settings(peer.port));
    ASSERT_NE(t.listen_ep.port(), 0);
    const std::uint16_t lp = t.listen_ep.port();

    auto [out, rc] = pg.psql(lp, "-c 'select 1+1'");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "2\n");
    EXPECT_TRUE(wait_until([&] { return maps_empty(t); }, 15s)) << t.client_conns() << " " << t.gateway_conns();

    // The dialogue as the proxy saw it: the type, then each asked-for name
    // answered from db_params (the session uid has no value there).
    ASSERT_TRUE(wait_until([&] { return peer.records().size() == 1; }, 15s)) << peer.records().size();
    auto recs = peer.records();
    EXPECT_FALSE(recs[0].contains("error")) << recs[0].dump();
    EXPECT_EQ(recs[0]["received"],
              nlohmann::json::parse(R"([["select", ["postgresql"]],
                                        ["connect", ["db.internal", "5432", "nqw", "postgres", ""]]])"));

    // Over 2 MB up, checked by the server; 1 MB down, checked here.
    {
        std::string lit;
        for (int i = 0; i < 700000; ++i) lit += "abc";
        const fs::path sql = pg.dir() / "big.sql";
        std::ofstream(sql) << "select md5('" << lit << "') = md5(repeat('abc', 700000)), length('" << lit << "');\n";
        auto [up, up_rc] = pg.psql(lp, "-f " + sql.string());
        EXPECT_EQ(up_rc, 0) << up.substr(0, 500);
        EXPECT_EQ(up, "t|2100000\n") << up.substr(0, 500);
        auto [down, down_rc] = pg.psql(lp, "-c \"select repeat('x', 1000000)\"");
        EXPECT_EQ(down_rc, 0) << down.substr(0, 500);
        EXPECT_EQ(down, std::string(1000000, 'x') + "\n") << down.size();
    }

    // Several sessions at once, each on its own numbered connection.
    {
        std::string want;
        for (int i = 1; i <= 100000; ++i) want += std::to_string(i) + "\n";
        constexpr int kSessions = 3;
        std::vector<std::pair<std::string, int>> results(kSessions);
        std::vector<std::thread> threads;
        for (int i = 0; i < kSessions; ++i)
            threads.emplace_back([&, i] { results[i] = pg.psql(lp, "-c 'select i from generate_series(1, 100000) i'"); });
        for (auto& th : threads) th.join();
        for (int i = 0; i < kSessions; ++i) {
            EXPECT_EQ(results[i].second, 0) << results[i].first.substr(0, 500);
            EXPECT_TRUE(results[i].first == want) << "session " << i << ": " << results[i].first.size() << " bytes";
        }
    }
    EXPECT_TRUE(wait_until([&] { return maps_empty(t); }, 15s)) << t.client_conns() << " " << t.gateway_conns();

    // The server ends the session itself: its end of stream comes back
    // through the proxy and both channels to psql.
    {
        auto [killed, killed_rc] = pg.psql(lp, "-c 'select pg_terminate_backend(pg_backend_pid())'");
        EXPECT_NE(killed_rc, 0) << killed;
        EXPECT_NE(killed_rc, 124) << "psql hung: " << killed;
        EXPECT_NE(killed.find("terminating connection due to administrator command"), std::string::npos) << killed;
        EXPECT_TRUE(wait_until([&] { return maps_empty(t); }, 15s)) << t.client_conns() << " " << t.gateway_conns();
    }
    EXPECT_TRUE(wait_until([&] { return peer.records().size() == 7; }, 15s)) << peer.records().size();
    for (auto& r : peer.records()) EXPECT_FALSE(r.contains("error")) << r.dump();
}

// What the proxy sends in the same write as "ready" is the session's first
// bytes: the client gets them before anything the database answers.
TEST(DbProxyTunnel, BytesAfterReadyReachTheClientFirst) {
    PostgresServer pg;
    ASSERT_TRUE(pg.error.empty()) << pg.error;
    DbProxyPeer peer("ready_plus", pg.port, 1);
    ASSERT_NE(peer.port, 0u);
    IoPool pool;
    TunnelPair t(pool, client_settings(), gateway_settings(peer.port));
    ASSERT_NE(t.listen_ep.port(), 0);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(t.listen_ep);
    const std::string banner = "NQW-AFTER-READY\n";
    EXPECT_EQ(read_bounded(s, banner.size(), 15s), banner);
    // A PostgreSQL SSLRequest: the real server declines with 'N'.
    const std::uint8_t ssl_request[] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
    asio::write(s, asio::buffer(ssl_request));
    EXPECT_EQ(read_bounded(s, 1, 15s), "N");
    // A startup message for the trusted user: authentication succeeds ('R',
    // then AuthenticationOk's length 8 and code 0).
    std::string startup;
    const std::string body = std::string("user") + '\0' + PostgresServer::user + '\0' + "database" + '\0' + "postgres" + '\0' + '\0';
    const std::uint32_t len = std::uint32_t(8 + body.size());
    for (int shift : {24, 16, 8, 0}) startup += char((len >> shift) & 0xff);
    startup += std::string("\x00\x03\x00\x00", 4);
    startup += body;
    asio::write(s, asio::buffer(startup));
    EXPECT_EQ(read_bounded(s, 9, 15s), std::string("R\x00\x00\x00\x08\x00\x00\x00\x00", 9));
    s.close();
    EXPECT_TRUE(wait_until([&] { return maps_empty(t); }, 15s)) << t.client_conns() << " " << t.gateway_conns();
}

struct FailureCase {
    const char* mode;
    const char* gateway_error;  // the handshake failure logged and sent back, "" = none
};

// psql against a proxy in `c.mode` (with no database behind it) is told the
// server closed the connection, well within its own limits; both maps end
// empty and the channels stay up.
void expect_psql_refused(const FailureCase& c) {
    SCOPED_TRACE(c.mode);
    const fs::path bin = postgres_bin_dir();
    ASSERT_FALSE(bin.empty()) << kMissingPostgres;
    const fs::path psql = bin / "psql";
    TunnelTimeouts timeouts;
    timeouts.guacd_handshake = 3s;
    DbProxyPeer peer(c.mode, free_loopback_port(), 4);
    ASSERT_NE(peer.port, 0u);
    IoPool pool;
    logger().clear();
    TunnelPair t(pool, client_settings(), gateway_settings(peer.port), 0, "127.0.0.1:0", timeouts);
    ASSERT_NE(t.listen_ep.port(), 0);
    const std::string cmd = "PGCONNECT_TIMEOUT=20 PGGSSENCMODE=disable timeout -k 5 40 " + psql.string() +
                            " -X -At -h 127.0.0.1 -p " + std::to_string(t.listen_ep.port()) +
                            " -U nqw -d postgres -c 'select 1' 2>&1";
    auto start = std::chrono::steady_clock::now();
    auto [out, rc] = run_command(cmd);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("server closed the connection unexpectedly"), std::string::npos) << out;
    EXPECT_LT(took, 15s);
    if (*c.gateway_error) {
        EXPECT_TRUE(wait_until([&] { return logger().count(c.gateway_error) >= 1; })) << logger().dump();
        // The client end got the CloseConnection that carries the reason.
        EXPECT_TRUE(wait_until([&] {
            return logger().count("Connection 1 closed with error: ") >= 1 &&
                   logger().count("(reason: ProxyError, channel_id: client") >= 1;
        })) << logger().dump();
    } else {
        EXPECT_EQ(logger().count("DatabaseProxy handshake failed"), 0u) << logger().dump();
        EXPECT_EQ(logger().count("DatabaseProxy handshake timed out"), 0u) << logger().dump();
    }
    EXPECT_TRUE(wait_until([&] { return maps_empty(t); }, 15s)) << t.client_conns() << " " << t.gateway_conns();
    // A failed database session does not end the channels.
    EXPECT_FALSE(t.gateway->channel->should_exit()->is_set());
    EXPECT_FALSE(t.client->channel->should_exit()->is_set());
}

TEST(DbProxyTunnel, ProxyFailuresCloseTheClient) {
    ASSERT_FALSE(postgres_bin_dir().empty()) << kMissingPostgres;
    const FailureCase cases[] = {
        {"wrong_opcode", "DatabaseProxy handshake failed for conn_no 1: Expected opcode 'args', got 'sync'"},
        {"error_reply", "DatabaseProxy handshake failed for conn_no 1: Proxy sent error 'error'"},
        {"close_mid_handshake",
         "DatabaseProxy handshake failed for conn_no 1: EOF during DatabaseProxy handshake while waiting for 'ready'"},
        {"close_immediately", "DatabaseProxy handshake failed for conn_no 1: "},
        {"stall", "DatabaseProxy handshake timed out for conn_no 1"},
        // The handshake succeeds; the database behind the proxy is down and
        // the proxy ends its stream.
        {"relay", ""},
    };
    for (const auto& c : cases) expect_psql_refused(c);
}

// The proxy resets the connection right after "ready": a read error on the
// gateway's proxy socket, not an end of stream. The gateway must close the
// connection on both ends rather than keep it (psql would wait for its own
// connect timeout and both maps would keep it).
TEST(DbProxyTunnel, ResetAfterReadyClosesTheClient) { expect_psql_refused({"reset_after_ready", ""}); }

}  // namespace
}  // namespace nqw::test
