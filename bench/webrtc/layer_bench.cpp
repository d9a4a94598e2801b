// Data-channel benchmark: our stack layer beside the raw stack, in one run.
//   webrtc_dc_bench [--bulk-mb=200] [--runs=3] [--tubes=8] [--pings=500]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "raw_stack.hpp"
#include "webrtc/stack/data_channel.hpp"
#include "webrtc/stack/factory.hpp"
#include "webrtc/stack/peer_connection.hpp"

using namespace nqw::webrtc::stack;
using nqw::bench::RunResult;
using Clock = std::chrono::steady_clock;
using Signal = asio::experimental::concurrent_channel<void(std::error_code, int)>;

namespace {

asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> wait_gathered(std::shared_ptr<PeerConnection> pc) {
    for (int i = 0; i < 5000 && pc->ice_gathering_state() != IceGatheringState::Complete; ++i) co_await sleep_ms(1);
    co_return pc->ice_gathering_state() == IceGatheringState::Complete;
}

struct LayerPair {
    std::shared_ptr<Factory> fa = Factory::create(), fb = Factory::create();
    std::shared_ptr<PeerConnection> a, b;
    std::shared_ptr<DataChannel> dca;
    std::mutex mu;
    std::shared_ptr<DataChannel> dcb;
};

asio::awaitable<RunResult> run_layer_pair(LayerPair& p, std::uint64_t bulk, std::size_t msg, int pings) {
    RunResult r;
    auto t0 = Clock::now();
    auto ra = co_await p.fa->create_peer_connection({});
    auto rb = co_await p.fb->create_peer_connection({});
    p.a = ra.value();
    p.b = rb.value();
    p.b->on_data_channel([&p](std::shared_ptr<DataChannel> ch) {
        std::lock_guard lk(p.mu);
        p.dcb = ch;
    });
    p.dca = p.a->create_data_channel("bench").value();
    auto offer = co_await p.a->create_offer();
    (void)co_await p.a->set_local_description(SdpType::Offer, offer.value());
    if (!co_await wait_gathered(p.a)) co_return r;
    (void)co_await p.b->set_remote_description(SdpType::Offer, p.a->local_description()->sdp);
    auto answer = co_await p.b->create_answer();
    (void)co_await p.b->set_local_description(SdpType::Answer, answer.value());
    if (!co_await wait_gathered(p.b)) co_return r;
    (void)co_await p.a->set_remote_description(SdpType::Answer, p.b->local_description()->sdp);
    std::shared_ptr<DataChannel> dcb;
    for (int i = 0; i < 10000; ++i) {
        {
            std::lock_guard lk(p.mu);
            dcb = p.dcb;
        }
        if (dcb && dcb->ready_state() == DataState::Open && p.dca->ready_state() == DataState::Open) break;
        co_await sleep_ms(1);
    }
    if (!dcb) co_return r;
    r.setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Signal>(ex, 1);
    auto low = std::make_shared<Signal>(ex, 1);
    auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
    dcb->on_message([done, received, bulk](nqw::Bytes m, bool) {
        if (received->fetch_add(m.size()) + m.size() >= bulk) done->try_send(std::error_code{}, 0);
    });
    p.dca->set_buffered_amount_low_threshold(1u << 20);
    p.dca->on_buffered_amount_low([low] { low->try_send(std::error_code{}, 0); });
    std::vector<std::uint8_t> raw(msg, 'x');
    nqw::Bytes payload = nqw::Bytes::copy_from(std::span<const std::uint8_t>(raw));
    auto t1 = Clock::now();
    std::uint64_t sent = 0;
    while (sent < bulk) {
        if (p.dca->buffered_amount() >= (4u << 20)) {
            co_await low->async_receive(asio::use_awaitable);
            continue;
        }
        auto st = co_await p.dca->send(payload);
        if (!st.ok()) {
            std::fprintf(stderr, "send failed: %s\n", st.error().to_string().c_str());
            co_return r;
        }
        sent += msg;
    }
    co_await done->async_receive(asio::use_awaitable);
    r.mbps = static_cast<double>(bulk) / 1e6 / std::chrono::duration<double>(Clock::now() - t1).count();

    auto pong = std::make_shared<Signal>(ex, 1);
    dcb->on_message([dcb](nqw::Bytes m, bool) { dcb->post_send(m); });
    p.dca->on_message([pong](nqw::Bytes, bool) { pong->try_send(std::error_code{}, 0); });
    std::vector<double> rtts;
    nqw::Bytes ping = nqw::Bytes::copy_from("ping");
    for (int i = 0; i < pings; ++i) {
        auto s = Clock::now();
        (void)co_await p.dca->send(ping);
        co_await pong->async_receive(asio::use_awaitable);
        rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    dcb->on_message(nullptr);
    p.dca->on_message(nullptr);
    p.b->on_data_channel(nullptr);
    std::sort(rtts.begin(), rtts.end());
    r.rtt_median_ms = rtts.empty() ? 0 : rtts[rtts.size() / 2];
    r.ok = true;
    co_return r;
}

template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? T{} : v[v.size() / 2];
}

void report(const char* name, const std::vector<RunResult>& runs) {
    std::vector<double> mb, rtt, setup;
    for (const auto& r : runs)
        if (r.ok) {
            mb.push_back(r.mbps);
            rtt.push_back(r.rtt_median_ms);
            setup.push_back(r.setup_ms);
        }
    if (mb.empty()) {
        std::printf("%-14s no successful run\n", name);
        return;
    }
    std::printf("%-14s MB/s min %.1f median %.1f | rtt median %.3f ms (min %.3f) | setup median %.0f ms (min %.0f) | %zu runs\n",
                name, *std::min_element(mb.begin(), mb.end()), median(mb), median(rtt),
                *std::min_element(rtt.begin(), rtt.end()), median(setup), *std::min_element(setup.begin(), setup.end()),
                mb.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t bulk_mb = 200;
    int runs = 3, tubes = 8, pings = 500;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto v = a.substr(a.find('=') + 1);
        if (a.rfind("--bulk-mb=", 0) == 0) bulk_mb = std::stoull(v);
        if (a.rfind("--runs=", 0) == 0) runs = std::stoi(v);
        if (a.rfind("--tubes=", 0) == 0) tubes = std::stoi(v);
        if (a.rfind("--pings=", 0) == 0) pings = std::stoi(v);
    }
    const std::uint64_t bulk = bulk_mb * 1000 * 1000 / 65536 * 65536;
    const std::size_t msg = 65536;
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });

    auto one_layer = [&](int count) {
        std::vector<std::unique_ptr<LayerPair>> pairs;
        std::vector<RunResult> results(count);
        std::atomic<int> left{count};
        auto t0 = Clock::now();
        for (int i = 0; i < count; ++i) {
            pairs.push_back(std::make_unique<LayerPair>());
            asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
                results[i] = co_await run_layer_pair(*pairs[i], bulk, msg, count == 1 ? pings : 10);
                --left;
            }, asio::detached);
        }
        while (left > 0 && Clock::now() - t0 < std::chrono::seconds(600))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        pairs.clear();
        drain_thread_pool();
        return std::make_pair(results, secs);
    };

    std::vector<RunResult> raw_runs, layer_runs;
    for (int r = 0; r < runs; ++r) {
        raw_runs.push_back(nqw::bench::run_raw(bulk, msg, pings));
        layer_runs.push_back(one_layer(1).first[0]);
    }
    std::printf("200 MB-class bulk: %llu bytes in %zu-byte messages, %d runs each\n",
                static_cast<unsigned long long>(bulk), msg, runs);
    report("raw stack", raw_runs);
    report("our layer", layer_runs);
    if (tubes > 1) {
        auto [res, secs] = one_layer(tubes);
        int ok = 0;
        double sum = 0;
        for (const auto& r : res)
            if (r.ok) {
                ++ok;
                sum += r.mbps;
            }
        std::printf("%d tubes at once: %d ok, aggregate %.1f MB/s (sum of per-tube rates), wall %.1f s\n", tubes, ok, sum,
                    secs);
    }
    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
    return 0;
}
