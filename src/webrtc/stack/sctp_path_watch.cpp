#include "webrtc/stack/sctp_path_watch.hpp"

#include <charconv>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace nqw::webrtc::stack {
namespace {

std::mutex g_sctp_paths_mu;
// Under g_sctp_paths_mu. Keyed by address only: an entry is replaced when a
// new association runs over a transport at the same address.
std::unordered_map<const void*, std::weak_ptr<const SctpPathWindow>> g_sctp_paths;

std::mutex g_sctp_tags_mu;
// Under g_sctp_tags_mu.
std::unordered_map<std::uint64_t, std::weak_ptr<SctpPathWindow>> g_sctp_tags;
std::uint64_t g_sctp_next_tag = 1;

constexpr std::string_view kSctpPathTag = " [nqw-path ";

}  // namespace

std::string tag_sctp_path(const std::shared_ptr<SctpPathWindow>& window) {
    if (!window) return {};
    std::lock_guard lock(g_sctp_tags_mu);
    std::erase_if(g_sctp_tags, [](const auto& e) { return e.second.expired(); });
    const std::uint64_t tag = g_sctp_next_tag++;
    g_sctp_tags[tag] = window;
    return std::string(kSctpPathTag) + std::to_string(tag) + "]";
}

std::shared_ptr<SctpPathWindow> find_tagged_sctp_path(std::string_view log_prefix) {
    const auto at = log_prefix.rfind(kSctpPathTag);
    if (at == std::string_view::npos) return nullptr;
    const char* first = log_prefix.data() + at + kSctpPathTag.size();
    std::uint64_t tag = 0;
    if (std::from_chars(first, log_prefix.data() + log_prefix.size(), tag).ec != std::errc{}) return nullptr;
    std::lock_guard lock(g_sctp_tags_mu);
    auto it = g_sctp_tags.find(tag);
    return it == g_sctp_tags.end() ? nullptr : it->second.lock();
}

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
