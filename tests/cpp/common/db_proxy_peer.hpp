#pragma once
// The scripted database proxy of tests/peers (db_proxy_peer.py), relaying
// to a database; the including target defines NQW_PEERS_DIR.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/supervised_child.hpp"

namespace nqw::test {

// The scripted proxy of tests/peers in `mode`, relaying to `db_port`.
struct DbProxyPeer {
    SupervisedChild proc;
    unsigned port = 0;
    std::filesystem::path record;
    DbProxyPeer(const std::string& mode, std::uint16_t db_port, int clients, const char* ready_delay = "0") {
        record = std::filesystem::temp_directory_path() /
                 ("nqw-dbproxy-" + std::to_string(::getpid()) + "-" + mode + "-" + std::to_string(db_port) + ".jsonl");
        std::filesystem::remove(record);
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
        std::filesystem::remove(record, ec);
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

}  // namespace nqw::test
