#include "channel/backends/accept_pump.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/read.hpp>

#include "test_support.hpp"
#include "common/thread_names.hpp"
#include "common/wait_until.hpp"

using namespace nqw;
using namespace nqw::channel;
using namespace std::chrono_literals;

namespace {

struct PumpRig {
    test::IoPool pool;
    asio::ip::tcp::acceptor listener{pool.io(), {asio::ip::address_v4::loopback(), 0}};
    asio::io_context client_io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> clients;

    PumpRig() { listener.non_blocking(true); }
    void connect(int n) {
        for (int i = 0; i < n; ++i) {
            auto s = std::make_unique<asio::ip::tcp::socket>(client_io);
            s->connect(listener.local_endpoint());
            clients.push_back(std::move(s));
        }
    }
    // The local port of the client behind an accepted descriptor.
    static unsigned short peer_port(int fd) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
        return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
};

// Takes `n` clients off the pump, waiting for each; their peers' ports.
asio::awaitable<std::vector<unsigned short>> take(AcceptPump& pump, int n) {
    std::vector<unsigned short> ports;
    while (int(ports.size()) < n) {
        auto a = pump.try_take();
        if (!a) {
            co_await pump.wait();
            continue;
        }
        EXPECT_FALSE(a->error) << a->error.message();
        ports.push_back(PumpRig::peer_port(a->fd));
        ::close(a->fd);
    }
    co_return ports;
}

}  // namespace

// The pump holds only so many clients; taking one must let it accept the
// next, or the clients left in the backlog are never let in. Whatever the
// limit, clients come out in the order they connected.
TEST(AcceptPump, HandsOutEveryClientInOrderWhateverItMayHold) {
    for (std::size_t held_max : {std::size_t(1), std::size_t(2), std::size_t(64)}) {
        SCOPED_TRACE(held_max);
        PumpRig rig;
        rig.connect(12);
        AcceptPump pump(rig.listener.native_handle(), held_max, rig.pool.ex());
        auto ports = rig.pool.run(take(pump, 12));
        ASSERT_EQ(ports.size(), 12u);
        for (std::size_t i = 0; i < ports.size(); ++i)
            EXPECT_EQ(ports[i], rig.clients[i]->local_endpoint().port()) << "client " << i;
    }
}

// Clients the pump accepted but nobody took are closed with it: each sees
// its connection end instead of waiting on a descriptor nobody owns.
TEST(AcceptPump, ClosesTheClientsNobodyTookWhenItGoes) {
    PumpRig rig;
    rig.connect(3);
    {
        // All three wait in the backlog, so the pump's first batch is all
        // of them.
        AcceptPump pump(rig.listener.native_handle(), 8, rig.pool.ex());
        rig.pool.run([](AcceptPump& p) -> asio::awaitable<void> { co_await p.wait(); }(pump));
    }
    for (std::size_t i = 0; i < rig.clients.size(); ++i) {
        pollfd ended{rig.clients[i]->native_handle(), POLLIN, 0};
        ASSERT_EQ(::poll(&ended, 1, 5000), 1) << "client " << i << " is still connected";
        char byte;
        std::error_code ec;
        asio::read(*rig.clients[i], asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
}

// Every listener of the process is served by one accept thread, which ends
// with the last pump: a client end with many tubes listening holds one
// thread, not one per tube. A full pump, whose clients nobody takes, holds
// up no other.
TEST(AcceptPump, OneThreadServesEveryListenerAndEndsWithTheLast) {
    constexpr int kListeners = 12;
    test::IoPool pool;
    asio::io_context client_io;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> listeners;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> clients;
    ASSERT_EQ(test::threads_named("nqw-accept"), 0u);
    {
        std::vector<std::unique_ptr<AcceptPump>> pumps;
        for (int i = 0; i < kListeners; ++i) {
            listeners.push_back(std::make_unique<asio::ip::tcp::acceptor>(
                pool.io(), asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0}));
            listeners.back()->non_blocking(true);
            pumps.push_back(std::make_unique<AcceptPump>(listeners.back()->native_handle(), 1, pool.ex()));
        }
        EXPECT_EQ(test::threads_named("nqw-accept"), 1u);
        for (auto& l : listeners)
            for (int k = 0; k < 2; ++k) {
                clients.push_back(std::make_unique<asio::ip::tcp::socket>(client_io));
                clients.back()->connect(l->local_endpoint());
            }
        // Pump 0 stays full with its first client; every other hands out both.
        for (int i = 1; i < kListeners; ++i) {
            SCOPED_TRACE(i);
            auto ports = pool.run(take(*pumps[std::size_t(i)], 2));
            ASSERT_EQ(ports.size(), 2u);
            EXPECT_EQ(ports[0], clients[std::size_t(2 * i)]->local_endpoint().port());
            EXPECT_EQ(ports[1], clients[std::size_t(2 * i + 1)]->local_endpoint().port());
        }
        auto first = pool.run(take(*pumps[0], 2));
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[0], clients[0]->local_endpoint().port());
        EXPECT_EQ(first[1], clients[1]->local_endpoint().port());
    }
    EXPECT_TRUE(test::wait_until([] { return test::threads_named("nqw-accept") == 0; }))
        << test::threads_named("nqw-accept") << " accept threads left";
}
