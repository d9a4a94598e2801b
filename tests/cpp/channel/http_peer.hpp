#pragma once
// Starts the loopback staging server of tests/peers as a child process.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/port_child.hpp"

namespace nqw::test {

class HttpPeer {
public:
    // With cert/key the server speaks TLS.
    explicit HttpPeer(const std::string& cert = {}, const std::string& key = {}) : child_(args(cert, key)) {}
    int port() const { return child_.port(); }
    std::string origin(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port());
    }

private:
    static std::vector<std::string> args(const std::string& cert, const std::string& key) {
        std::vector<std::string> a = {"/usr/bin/python3", NQW_PEERS_DIR "/http_staging_server.py", "--max-seconds",
                                      "60"};
        if (!cert.empty()) {
            a.insert(a.end(), {"--cert", cert, "--key", key});
        }
        return a;
    }

    PortChild child_;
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
