#pragma once
// Starts the loopback staging server of tests/peers as a child process.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace nqw::test {

class HttpPeer {
public:
    // With cert/key the server speaks TLS.
    explicit HttpPeer(const std::string& cert = {}, const std::string& key = {}) {
        std::vector<std::string> args = {"/usr/bin/python3", NQW_PEERS_DIR "/http_staging_server.py",
                                         "--max-seconds", "60"};
        if (!cert.empty()) {
            args.insert(args.end(), {"--cert", cert, "--key", key});
        }
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        char line[64] = {};
        if (out && fgets(line, sizeof line, out)) port_ = std::atoi(line);
        if (out) fclose(out);
    }
    ~HttpPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    int port() const { return port_; }
    std::string origin(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A throw-away CA and a server certificate for 127.0.0.1 signed by it.
struct TestCa {
    std::filesystem::path dir;
    std::string ca, cert, key;
    bool ok = false;

    TestCa() {
        char tmpl[] = "/tmp/nqw-ca-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        ca = (dir / "ca.pem").string();
        cert = (dir / "srv.pem").string();
        key = (dir / "srv.key").string();
        std::string d = dir.string();
        std::string cmd =
            "cd " + d + " && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout ca.key -out ca.pem -days 1 -subj /CN=nqw-test-ca >/dev/null 2>&1 && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout srv.key -out srv.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-out srv.pem -days 1 -extfile ext.cnf >/dev/null 2>&1";
        ok = std::system(cmd.c_str()) == 0;
    }
    ~TestCa() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace nqw::test
