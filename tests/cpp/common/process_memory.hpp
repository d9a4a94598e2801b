#pragma once
// The test process's resident memory from /proc/self/status: now, and the
// most it reached over a stretch of a test. The kernel's own peak is reset
// for that where it lets us; otherwise a thread samples the figure. The
// status file stays open, so the figure can be read while the process has
// no descriptor left.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace nqw::test {

// A "Vm..." field of /proc/self/status in bytes; 0 when it is missing.
inline std::uint64_t proc_status_bytes(const std::string& field) {
    static const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    char buf[16384];
    const auto n = fd < 0 ? -1 : ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    const std::string text(buf, static_cast<std::size_t>(n));
    const auto at = text.find("\n" + field + ":");
    if (at == std::string::npos) return 0;
    return std::stoull(text.substr(at + field.size() + 2)) * 1024;  // the figure is in kB
}

inline std::uint64_t rss_bytes() { return proc_status_bytes("VmRSS"); }

class PeakRss {
public:
    PeakRss() {
        std::ofstream clear("/proc/self/clear_refs");
        kernel_ = static_cast<bool>(clear << "5" << std::flush);
        if (!kernel_) sampler_ = std::thread([this] { sample(); });
    }
    ~PeakRss() { stop(); }
    // The peak since construction.
    std::uint64_t bytes() {
        if (kernel_) return proc_status_bytes("VmHWM");
        note(rss_bytes());
        return sampled_.load();
    }

private:
    void note(std::uint64_t v) {
        auto cur = sampled_.load();
        while (v > cur && !sampled_.compare_exchange_weak(cur, v)) {
        }
    }
    void sample() {
        std::unique_lock lk(m_);
        while (!stop_) {
            note(rss_bytes());
            cv_.wait_for(lk, std::chrono::milliseconds(10));
        }
    }
    void stop() {
        {
            std::lock_guard lk(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (sampler_.joinable()) sampler_.join();
    }

    bool kernel_ = false;
    std::atomic<std::uint64_t> sampled_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread sampler_;
};

}  // namespace nqw::test
