/*
 * Ties a conversation's registration to an object's lifetime: construction registers it with the
 * collector, and the destructor or a move assignment unregisters it through release. A non-empty
 * collector_ marks the handle that owns the registration, so a move passes that duty on.
 */
#include "metrics/handle.hpp"

#include <utility>

#include "core/logger.hpp"
#include "metrics/collector.hpp"

namespace nqw::metrics {
namespace {
constexpr std::string_view kHandleTarget = "norvel_qel_webrtc::metrics::handle";
}

MetricsHandle::MetricsHandle(std::string conversation_id, std::string tube_id)
    : MetricsHandle(METRICS_COLLECTOR(), std::move(conversation_id), std::move(tube_id)) {}

MetricsHandle::MetricsHandle(std::shared_ptr<MetricsCollector> collector, std::string conversation_id,
                             std::string tube_id)
    : collector_(std::move(collector)), conversation_id_(std::move(conversation_id)), tube_id_(std::move(tube_id)) {
    // Reads the members because the parameters have been moved from; the collector passed in must
    // not be null.
    collector_->register_connection(conversation_id_, tube_id_);
    NQW_DEBUG(kHandleTarget, "Metrics auto-registered (conversation_id: {}, tube_id: {})", conversation_id_, tube_id_);
}

MetricsHandle::~MetricsHandle() { release(); }

// Moving a shared_ptr leaves the source empty, so the source's destructor finds nothing to
// release.
MetricsHandle::MetricsHandle(MetricsHandle&& other) noexcept
    : collector_(std::move(other.collector_)),
      conversation_id_(std::move(other.conversation_id_)),
      tube_id_(std::move(other.tube_id_)) {}

MetricsHandle& MetricsHandle::operator=(MetricsHandle&& other) noexcept {
    if (this != &other) {
        // Ends the registration held so far; overwriting collector_ first would leave that
        // conversation registered.
        release();
        collector_ = std::move(other.collector_);
        conversation_id_ = std::move(other.conversation_id_);
        tube_id_ = std::move(other.tube_id_);
    }
    return *this;
}

void MetricsHandle::release() noexcept {
    if (!collector_) return;
    try {
        collector_->unregister_connection(conversation_id_);
    } catch (...) {
        // Releasing a handle never fails its owner.
    }
    NQW_DEBUG(kHandleTarget, "Metrics auto-unregistered via Drop (conversation_id: {}, tube_id: {})", conversation_id_,
              tube_id_);
    collector_.reset();
}

}  // namespace nqw::metrics
