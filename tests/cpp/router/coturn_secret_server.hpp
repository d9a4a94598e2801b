#pragma once
// coturn on a free loopback port with `use-auth-secret`: the relay whose
// time-limited credentials the mock router mints from the same secret.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/loopback_port.hpp"
#include "webrtc/child_process.hpp"
#include "webrtc/test_support.hpp"

namespace nqw::router::test {

class CoturnSecretServer {
public:
    // Writes its configuration under `dir`; relay ports come from a block of
    // 100 above `relay_base`, chosen per process so parallel tests differ.
    CoturnSecretServer(const std::filesystem::path& dir, const std::string& secret, int relay_base) {
        std::filesystem::create_directories(dir);
        port_ = nqw::test::free_port();
        const int base = relay_base + (getpid() % 200) * 100;
        std::ofstream(dir / "turnserver.conf")
            << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << port_ << "\nmin-port=" << base
            << "\nmax-port=" << base + 99 << "\nrealm=nqw.test\nuse-auth-secret\nstatic-auth-secret=" << secret
            << "\nfingerprint\nno-tls\nno-dtls\nno-cli\nno-multicast-peers\nallow-loopback-peers\nuserdb="
            << (dir / "turndb").string() << "\npidfile=" << (dir / "turnserver.pid").string()
            << "\nlog-file=" << (dir / "turnserver.log").string() << "\nsimple-log\n";
        process_ = std::make_unique<webrtc::test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/turnserver", "-c", (dir / "turnserver.conf").string()}, true);
        listening_ = webrtc::test::wait_until([this] { return nqw::test::tcp_listening(port_); },
                                              std::chrono::seconds(10));
    }

    static bool installed() { return std::filesystem::exists("/usr/bin/turnserver"); }
    bool listening() const { return listening_; }
    int port() const { return port_; }

private:
    int port_ = 0;
    bool listening_ = false;
    std::unique_ptr<webrtc::test::ChildProcess> process_;
};

}  // namespace nqw::router::test
