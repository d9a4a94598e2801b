#pragma once
// The scripted guacd of tests/peers (guacd_peer.py), serving one client in
// `mode`; its port is 0 when it did not start. The including target defines
// NQW_PEERS_DIR.
#include <cstdio>
#include <string>

namespace nqw::test {

struct GuacdPeer {
    FILE* proc = nullptr;
    unsigned port = 0;
    explicit GuacdPeer(const std::string& mode) {
        const std::string cmd = std::string("/usr/bin/python3 ") + NQW_PEERS_DIR + "/guacd_peer.py --timeout 20 --mode " + mode;
        proc = ::popen(cmd.c_str(), "r");
        char line[64] = {};
        if (!proc || !std::fgets(line, sizeof line, proc) || std::sscanf(line, "PORT %u", &port) != 1) port = 0;
    }
    ~GuacdPeer() {
        if (proc) ::pclose(proc);
    }
    GuacdPeer(const GuacdPeer&) = delete;
    GuacdPeer& operator=(const GuacdPeer&) = delete;
};

}  // namespace nqw::test
