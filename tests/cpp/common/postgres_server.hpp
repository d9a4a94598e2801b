#pragma once
// A PostgreSQL server of the test's own (Debian's packages), and psql
// against any loopback port.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/loopback_port.hpp"
#include "common/run_command.hpp"
#include "common/supervised_child.hpp"

namespace nqw::test {

namespace fs = std::filesystem;

// The PostgreSQL programs, newest major version first; empty when none.
inline fs::path postgres_bin_dir() {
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

inline constexpr const char* kMissingPostgres =
    "PostgreSQL server and client are not installed (no /usr/lib/postgresql/*/bin with initdb, postgres and psql); "
    "install the packages in scripts/deps/dbproxy-tests.txt";

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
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
            port = static_cast<std::uint16_t>(free_port());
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
    SupervisedChild server_;

    int open_log(const std::string& name) {
        int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0 && as_) (void)::fchown(fd, as_->first, as_->second);
        return fd;
    }

    bool init_cluster() {
        int fd = open_log("initdb.log");
        SupervisedChild initdb;
        bool started = initdb.start({(bin / "initdb").string(), "-D", (dir_ / "data").string(), "-U", user, "-A", "trust",
                                     "--no-sync", "--no-instructions", "-E", "UTF8", "--locale=C"},
                                    fd, as_);
        ::close(fd);
        std::optional<int> rc;
        if (started) rc = initdb.wait(120s);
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

}  // namespace nqw::test
