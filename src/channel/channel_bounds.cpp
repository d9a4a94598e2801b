// What a far end cannot make the channel hold: connections past the channel's
// limit or the process's descriptor reserve, and bytes past a connection's
// cap or the process budget.
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "channel/channel.hpp"
#include "channel/backends/conn_teardowns.hpp"
#include "channel/message_pipe.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kBoundsTarget = "norvel_qel_webrtc::channel::core";

// A channel with fewer connections than this may still open a backend from
// the second half of the reserve: one flooding channel stops at the reserve,
// and the others can still open theirs.
constexpr std::size_t kFewConnections = 16;

// About how many descriptors are left: they are handed out lowest first, so
// the lowest free one tells how many are taken below the limit.
std::uint64_t descriptors_left() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    const int probe = ::eventfd(0, EFD_CLOEXEC);
    if (probe < 0) return 0;
    ::close(probe);
    const auto lowest = static_cast<std::uint64_t>(probe);
    const auto limit = static_cast<std::uint64_t>(lim.rlim_cur);
    return lowest < limit ? limit - lowest : 0;
}

asio::awaitable<void> evict_connection(std::shared_ptr<Channel> ch, std::uint32_t conn_no, std::string why) {
    std::optional<std::string> message = std::move(why);
    const Status closed = co_await ch->close_connection(conn_no, CloseConnectionReason::ConnectionLost, std::move(message));
    (void)closed;  // a close never fails back
}
}  // namespace

std::optional<std::string> Channel::over_connection_cap(bool opens_socket) {
    const std::uint64_t cap = config::max_connections_per_channel();
    std::size_t open = 0;
    if (active_protocol_ == ActiveProtocol::PythonHandler) {
        std::lock_guard lock(active_connections_m_);
        open = active_connections_.size();
    } else {
        open = conns_->size() + teardowns_->count();
    }
    if (cap && open >= cap)
        return fmt::format("Connection refused: the channel has {} open connections, its limit ({})", open,
                           config::kMaxConnectionsPerChannelEnv);
    const std::uint64_t reserve = config::descriptor_reserve();
    if (!opens_socket || !reserve) return std::nullopt;
    const std::uint64_t left = descriptors_left();
    const std::uint64_t floor = open < kFewConnections ? reserve / 2 : reserve;
    if (left < floor)
        return fmt::format("Connection refused: fewer than {} file descriptors are left to the process ({})", reserve,
                           config::kDescriptorReserveEnv);
    return std::nullopt;
}

void Channel::on_budget_eviction(std::uint32_t conn_no, std::uint64_t held) {
    const auto budget = core::BufferBudget::process().limit();
    NQW_WARN(kBoundsTarget, "Process buffer budget spent, closing the connection holding the most (channel_id: {}, conversation_id: {}, conn_no: {}, queued_bytes: {}, budget_bytes: {})",
             channel_id_, conversation_id_, conn_no, held, budget);
    std::string why = fmt::format("Process buffer budget of {} bytes spent; this connection held the most ({} bytes) ({})",
                                  budget, held, config::kBufferBudgetBytesEnv);
    core::spawn_logged(executor_, core::RunsOn::Executor, evict_connection(shared_from_this(), conn_no, std::move(why)),
                       kBoundsTarget, "Connection eviction");
}

void Channel::on_backlog_eviction(std::uint64_t held) {
    NQW_WARN(kBoundsTarget, "Process buffer budget spent, closing the channel holding the most (channel_id: {}, conversation_id: {}, queued_bytes: {}, budget_bytes: {})",
             channel_id_, conversation_id_, held, core::BufferBudget::process().limit());
    // Called where the bytes were charged, a stack thread among them.
    asio::post(executor_, [self = shared_from_this()] {
        self->closing_.set();
        self->shutdown_->set();
        if (self->pipe_) self->pipe_->close();
    });
}

}  // namespace nqw::channel
