#pragma once
// Shared fixtures of the connection tests: a capturing logger, a small
// io_context pool and loopback socket pairs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "common/io_pool.hpp"
#include "common/run_awaitable.hpp"
#include "core/logger.hpp"

namespace nqw::test {

class CapturingLogger : public log::Logger {
public:
    bool enabled(log::Level) const noexcept override { return true; }
    void log(log::LogMessage&& r) noexcept override {
        std::lock_guard lock(m_);
        if (std::getenv("NQW_TEST_ECHO_LOG")) std::fprintf(stderr, "%s %s\n", log::level_name(r.level), r.message.c_str());
        records_.push_back(std::move(r));
    }
    std::vector<log::LogMessage> records() const {
        std::lock_guard lock(m_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(m_);
        records_.clear();
    }
    // Count of records whose message contains `needle`.
    std::size_t count(const std::string& needle) const {
        std::lock_guard lock(m_);
        std::size_t n = 0;
        for (auto& r : records_)
            if (r.message.find(needle) != std::string::npos) ++n;
        return n;
    }
    bool any(const std::string& needle, log::Level level) const {
        std::lock_guard lock(m_);
        for (auto& r : records_)
            if (r.level == level && r.message.find(needle) != std::string::npos) return true;
        return false;
    }
    std::string dump() const {
        std::lock_guard lock(m_);
        std::string s;
        for (auto& r : records_) s += std::string(log::level_name(r.level)) + " " + r.message + "\n";
        return s;
    }

private:
    mutable std::mutex m_;
    std::vector<log::LogMessage> records_;
};

// One process-wide capturing logger at debug level.
inline CapturingLogger& logger() {
    static std::shared_ptr<CapturingLogger> l = [] {
        auto p = std::make_shared<CapturingLogger>();
        log::set_logger(p);
        log::set_max_level(log::LevelFilter::Debug);
        if (std::getenv("NQW_TEST_VERBOSE")) log::set_verbose(true);
        return p;
    }();
    return *l;
}

// A connected loopback pair: `a` is ours (on the pool), `b` is the far end.
struct SocketPair {
    std::shared_ptr<asio::ip::tcp::socket> a;
    std::shared_ptr<asio::ip::tcp::socket> b;
};

inline SocketPair make_socket_pair(asio::io_context& io) {
    using asio::ip::tcp;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto a = std::make_shared<tcp::socket>(io);
    auto b = std::make_shared<tcp::socket>(io);
    a->connect(acc.local_endpoint());
    acc.accept(*b);
    return {a, b};
}

// Blocking read of the far end until EOF or `max` bytes.
inline std::string read_until_eof(asio::ip::tcp::socket& s, std::size_t max = 1 << 20) {
    std::string out;
    char buf[4096];
    for (;;) {
        std::error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec || out.size() >= max) break;
    }
    return out;
}

}  // namespace nqw::test
