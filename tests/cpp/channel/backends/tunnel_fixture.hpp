#pragma once
// Two channels joined by the in-memory pipe, wired as in production: a
// server-mode end with its local listener and a gateway end that opens real
// backends; plus blocking socket helpers and a checked byte stream.
#include <sys/types.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <functional>
#include <zlib.h>

#include "channel/connections_wiring.hpp"
#include "channel/channel.hpp"
#include "channel/memory_pipe.hpp"
#include "common/channel_test_access.hpp"
#include "test_support.hpp"
#include "tube/event_driven_sender.hpp"
#include "common/run_command.hpp"
#include "common/wait_until.hpp"

namespace nqw::test {

using channel::Channel;
using channel::SettingsMap;

// One channel on one end of the pipe, run until the fixture ends.
struct ChannelEnd {
    std::shared_ptr<Channel> channel;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<core::Latch> shutdown = std::make_shared<core::Latch>();  // the tube's part

    ChannelEnd(asio::any_io_executor ex, std::shared_ptr<channel::MemoryPipe> pipe, SettingsMap settings, bool server_mode,
               std::uint32_t caps, const std::string& id, std::optional<TunnelTimeouts> timeouts = std::nullopt) {
        auto inq = channel::make_inbound_queue();
        channel::ChannelInit init;
        init.channel_id = id;
        init.conversation_id = "conv-" + id;
        init.client_version = "ms16.5.0";
        init.pipe = pipe;
        init.inbound_rx = std::move(inq.rx);
        init.inbound_slot = inq.slot;
        init.protocol_settings = std::move(settings);
        init.server_mode = server_mode;
        init.capabilities = channel::Capabilities(caps);
        init.executor = ex;
        init.timeouts = timeouts;
        init.shutdown = shutdown;
        channel::install_connection_hooks(init.hooks);
        init.hooks.make_event_sender = tube::channel_event_sender_factory();
        auto created = Channel::create(std::move(init));
        if (!created) {
            ADD_FAILURE() << created.message();
            return;
        }
        channel = created.value();
        pipe->on_message(channel::make_channel_message_handler(inq.slot, channel->channel_id(),
                                                               channel->hooks()));
        asio::co_spawn(ex, [](std::shared_ptr<Channel> ch, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
            (void)co_await ch->run();
            done->store(true);
        }(channel, done), asio::detached);
    }
    // Asks the run loop to end; true once it did within `limit`.
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (!channel) return true;
        shutdown->set();
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done->load();
    }
};

struct TunnelPair {
    IoPool& pool;
    std::shared_ptr<channel::MemoryPipe> client_pipe, gateway_pipe;
    std::unique_ptr<ChannelEnd> client, gateway;
    asio::ip::tcp::endpoint listen_ep;

    TunnelPair(IoPool& p, SettingsMap client_settings, SettingsMap gateway_settings, std::uint32_t caps = 0,
               const std::string& listen = "127.0.0.1:0", std::optional<TunnelTimeouts> gateway_timeouts = std::nullopt,
               const std::function<void(Channel&)>& before_listen = {})
        : pool(p) {
        logger();
        std::tie(client_pipe, gateway_pipe) = channel::MemoryPipe::make_pair(pool.ex(), "tunnel");
        client = std::make_unique<ChannelEnd>(pool.ex(), client_pipe, std::move(client_settings), true, caps, "client");
        gateway = std::make_unique<ChannelEnd>(pool.ex(), gateway_pipe, std::move(gateway_settings), false, caps, "gateway",
                                               gateway_timeouts);
        if (!client->channel || !gateway->channel) return;
        if (before_listen) before_listen(*client->channel);
        auto bound = channel::start_server(*client->channel, listen);
        if (!bound) {
            ADD_FAILURE() << bound.message();
            return;
        }
        listen_ep = bound.value();
    }
    // Everything the channels started winds down while the pool still runs.
    ~TunnelPair() {
        stop();
        client.reset();
        gateway.reset();
        wait_for_only_owner(client_pipe);
        wait_for_only_owner(gateway_pipe);
        client_pipe->close();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client_pipe.reset();
        gateway_pipe.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    static void wait_for_only_owner(const std::shared_ptr<channel::MemoryPipe>& p) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (p.use_count() > 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    bool stop() {
        bool a = client ? client->stop() : true;
        bool b = gateway ? gateway->stop() : true;
        return a && b;
    }
    std::size_t gateway_conns() const { return gateway->channel->connection_count(); }
    std::size_t client_conns() const { return client->channel->connection_count(); }
};


// Reads up to `want` bytes, giving up after `limit` or at the end of stream.
inline std::string read_bounded(asio::ip::tcp::socket& s, std::size_t want, std::chrono::milliseconds limit) {
    std::string got;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + limit;
    s.non_blocking(true);
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf, std::min(sizeof buf, want - got.size())), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        got.append(buf, n);
        if (ec) break;
    }
    s.non_blocking(false);
    return got;
}

// A deterministic byte stream and the CRC-32 of what went through.
class CheckedStream {
public:
    explicit CheckedStream(std::uint64_t seed) : state_(seed) {}
    void fill(std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (left_ == 0) {
                state_ += 0x9E3779B97F4A7C15ull;
                std::uint64_t z = state_;
                z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
                z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
                word_ = z ^ (z >> 31);
                left_ = 8;
            }
            p[i] = std::uint8_t(word_);
            word_ >>= 8;
            --left_;
        }
    }

private:
    std::uint64_t state_;
    std::uint64_t word_ = 0;
    int left_ = 0;
};

struct StreamTally {
    std::uint64_t bytes = 0;
    std::uint32_t crc = 0;
    void add(const std::uint8_t* p, std::size_t n) {
        crc = std::uint32_t(crc32_z(crc, p, n));
        bytes += n;
    }
};

// Writes `total` bytes of the stream, then half-closes; its tally.
inline StreamTally send_stream(asio::ip::tcp::socket& s, std::uint64_t seed, std::uint64_t total) {
    CheckedStream gen(seed);
    StreamTally t;
    std::vector<std::uint8_t> buf(1 << 16);
    while (t.bytes < total) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(buf.size(), total - t.bytes));
        gen.fill(buf.data(), n);
        std::error_code ec;
        asio::write(s, asio::buffer(buf.data(), n), ec);
        if (ec) break;
        t.add(buf.data(), n);
    }
    std::error_code ec;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return t;
}

// Reads until the far end's end of stream.
inline StreamTally receive_stream(asio::ip::tcp::socket& s) {
    StreamTally t;
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
        std::error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (n) t.add(buf.data(), n);
        if (ec) break;
    }
    return t;
}

inline StreamTally expected_tally(std::uint64_t seed, std::uint64_t total) {
    CheckedStream gen(seed);
    StreamTally t;
    std::vector<std::uint8_t> buf(1 << 16);
    while (t.bytes < total) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(buf.size(), total - t.bytes));
        gen.fill(buf.data(), n);
        t.add(buf.data(), n);
    }
    return t;
}

// A plain loopback listener on its own io_context for backends.
struct BackendListener {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// The first address of this machine that is not loopback (nothing when it
// has none).
inline std::optional<asio::ip::address> non_loopback_address(bool v6) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<asio::ip::address> out;
    for (auto* i = list; i && !out; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (!v6 && i->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
            if (!a.is_loopback()) out = a;
        } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
            asio::ip::address_v6 a(b);
            if (!a.is_loopback() && !a.is_link_local() && !a.is_v4_mapped()) out = a;
        }
    }
    freeifaddrs(list);
    return out;
}

}  // namespace nqw::test
