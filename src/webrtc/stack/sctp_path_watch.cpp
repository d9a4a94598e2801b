#include "webrtc/stack/sctp_path_watch.hpp"

#include <mutex>
#include <unordered_map>

namespace nqw::webrtc::stack {
namespace {

std::mutex g_sctp_paths_mu;
// Under g_sctp_paths_mu. Keyed by address only: an entry is replaced when a
// new association runs over a transport at the same address.
std::unordered_map<const void*, std::weak_ptr<const SctpPathWindow>> g_sctp_paths;

}  // namespace

void register_sctp_path(const cricket::IceTransportInternal* ice, const std::shared_ptr<SctpPathWindow>& window) {
    if (!ice || !window) return;
    std::lock_guard lock(g_sctp_paths_mu);
    std::erase_if(g_sctp_paths, [](const auto& e) { return e.second.expired(); });
    g_sctp_paths[ice] = window;
}

std::shared_ptr<const SctpPathWindow> find_sctp_path(const cricket::IceTransportInternal* ice) {
    std::lock_guard lock(g_sctp_paths_mu);
    auto it = g_sctp_paths.find(ice);
    return it == g_sctp_paths.end() ? nullptr : it->second.lock();
}

void SctpPathSampler::sample(dcsctp::TimeMs now) {
    if (!socket || now == last_sample_) return;
    // Only a figure counts for the millisecond: the handshake's packets come
    // before there is one, and the next may come within the same one.
    if (auto m = socket->GetMetrics()) {
        last_sample_ = now;
        window_->set(m->cwnd_bytes);
    }
}

void SctpPathSampler::OnSentPacket(dcsctp::TimeMs now, rtc::ArrayView<const uint8_t> payload) {
    sample(now);
    if (inner_) inner_->OnSentPacket(now, payload);
}

void SctpPathSampler::OnReceivedPacket(dcsctp::TimeMs now, rtc::ArrayView<const uint8_t> payload) {
    sample(now);
    if (inner_) inner_->OnReceivedPacket(now, payload);
}

}  // namespace nqw::webrtc::stack
