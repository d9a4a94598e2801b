// Cost of the collector's record path (record_message_sent and
// record_message_received) from 1 and 8 threads at once, each thread on its
// own conversation or all on one, and how long a registration waits while
// the recorders run. Every phase is bounded in calls and time. Prints one
// line per measurement.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "metrics/collector.hpp"

namespace {

using namespace nqw::metrics;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kCallsPerThread = 1'000'000;
constexpr auto kPhaseLimit = 10s;

struct Run {
    double ns_per_call;      // mean over threads of (thread wall time / its calls)
    double cpu_ns_per_call;  // the same with the thread's CPU time
    double calls_per_sec;
};

double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Mixed: half the threads send, half receive, as a channel's connection
// tasks and its message intake do.
enum class Op { SentWithLatency, Received, Mixed };

Run record_phase(MetricsCollector& c, int threads, bool shared, Op op) {
    std::vector<std::string> ids;
    for (int t = 0; t < threads; ++t) ids.push_back(shared ? "conv-shared" : "conv-" + std::to_string(t));
    std::vector<double> per_call(threads), cpu_per_call(threads);
    std::vector<std::uint64_t> done(threads);
    std::barrier start(threads + 1);
    std::vector<std::thread> pool;
    auto deadline = Clock::now() + kPhaseLimit;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            const std::string& id = ids[t];
            start.arrive_and_wait();
            auto t0 = Clock::now();
            double cpu0 = thread_cpu_ns();
            std::uint64_t n = 0;
            for (; n < kCallsPerThread; ++n) {
                if (op == Op::SentWithLatency || (op == Op::Mixed && t % 2 == 0))
                    c.record_message_sent(id, 1400 + (n & 63), std::chrono::microseconds(800 + (n & 1023)));
                else
                    c.record_message_received(id, 1400 + (n & 63), std::nullopt);
                if ((n & 4095) == 0 && Clock::now() > deadline) break;
            }
            per_call[t] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(n);
            cpu_per_call[t] = (thread_cpu_ns() - cpu0) / double(n);
            done[t] = n;
        });
    auto t0 = Clock::now();
    start.arrive_and_wait();
    for (auto& th : pool) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double sum = 0, cpu_sum = 0;
    std::uint64_t calls = 0;
    for (int t = 0; t < threads; ++t) {
        sum += per_call[t];
        cpu_sum += cpu_per_call[t];
        calls += done[t];
    }
    return Run{sum / threads, cpu_sum / threads, double(calls) / secs};
}

// Registration latency while `threads` recorders hammer their conversations.
void writer_phase(MetricsCollector& c, int threads) {
    std::atomic<bool> stop{false};
    std::atomic<int> recording{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::string id = "conv-" + std::to_string(t);
            auto deadline = Clock::now() + kPhaseLimit;
            for (std::uint64_t n = 0; !stop.load(std::memory_order_relaxed) && n < 50 * kCallsPerThread; ++n) {
                c.record_message_sent(id, 1400, std::chrono::microseconds(900));
                if (n == 0) recording.fetch_add(1);
                if ((n & 4095) == 0 && Clock::now() > deadline) break;
            }
        });
    for (auto until = Clock::now() + kPhaseLimit; recording.load() < threads && Clock::now() < until;)
        std::this_thread::yield();
    std::vector<double> waits;
    for (int i = 0; i < 2000; ++i) {
        auto t0 = Clock::now();
        c.register_connection("conv-writer", "tube-w");
        waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        c.unregister_connection("conv-writer");
    }
    stop = true;
    for (auto& th : pool) th.join();
    std::sort(waits.begin(), waits.end());
    std::printf("register_connection with %d recorders running: p50 %.1f us, p99 %.1f us, max %.1f us\n", threads,
                waits[waits.size() / 2], waits[waits.size() * 99 / 100], waits.back());
}

}  // namespace

int main() {
    MetricsCollector c;
    // A realistic map: the measured conversations among many others.
    for (int i = 0; i < 200; ++i) c.register_connection("other-" + std::to_string(i), "tube-o");
    for (int t = 0; t < 8; ++t) c.register_connection("conv-" + std::to_string(t), "tube-" + std::to_string(t));
    c.register_connection("conv-shared", "tube-s");
    std::printf("hardware threads: %u\n", std::thread::hardware_concurrency());
    for (Op op : {Op::SentWithLatency, Op::Received, Op::Mixed})
        for (bool shared : {false, true})
            for (int threads : {1, 8}) {
                if ((shared || op == Op::Mixed) && threads == 1) continue;
                Run r = record_phase(c, threads, shared, op);
                std::printf("%-32s %d thread(s), %-23s %7.1f ns/call wall, %7.1f ns/call CPU, %6.2f M calls/s\n",
                            op == Op::SentWithLatency ? "record_message_sent (+latency):"
                            : op == Op::Received      ? "record_message_received:"
                                                      : "half sent, half received:",
                            threads, shared ? "one shared conversation" : "own conversation each", r.ns_per_call,
                            r.cpu_ns_per_call, r.calls_per_sec / 1e6);
            }
    writer_phase(c, 8);
    return 0;
}
