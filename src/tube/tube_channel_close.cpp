// The host's close of one channel of the tube.
#include "core/logger.hpp"
#include "tube/tube.hpp"

namespace nqw::tube {

void Tube::close_channel(const std::string& label, CloseConnectionReason reason) {
    auto run = channel_runs_.with([&](auto& m) -> std::shared_ptr<channel::Channel> {
        auto it = m.find(label);
        return it == m.end() ? nullptr : it->second.lock();
    });
    auto notifier = channel_shutdown_notifiers_.with([&](auto& m) -> std::shared_ptr<core::Latch> {
        auto it = m.find(label);
        if (it == m.end()) return nullptr;
        auto n = std::move(it->second);
        m.erase(it);
        return n;
    });
    if (!notifier) {
        NQW_WARN(kTubeTarget,
                 "Tube {}: No shutdown notifier found for channel '{}' during close_channel. Channel may be already "
                 "closed or was never created. Treating as idempotent operation. (conversation_id: {})",
                 id, label, conversation_or_dash());
        return;
    }
    if (run)
        NQW_DEBUG(kTubeTarget,
                  "Tube {}: Set channel_close_reason to {} before sending CloseConnection (conversation_id: {}, channel: {})",
                  id, reason, conversation_or_dash(), label);
    NQW_INFO(kTubeTarget, "Tube {}: Signaling channel '{}' to close with {} reason. (conversation_id: {})", id, label,
             reason, conversation_or_dash());
    // The channel's closing sequence closes each connection behind its data,
    // then tells the far end the channel closed. A run already ended only
    // needs its latch.
    if (run)
        run->request_close(reason);
    else
        notifier->set();
}

}  // namespace nqw::tube
