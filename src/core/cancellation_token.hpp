#pragma once
// Cancelled once, observed by every copy.
#include <asio/awaitable.hpp>

#include "core/latch.hpp"

namespace nqw::core {

class CancellationToken {
public:
    void cancel() { latch_.set(); }
    bool is_cancelled() const { return latch_.is_set(); }
    asio::awaitable<void> cancelled() { return latch_.wait(); }
    // Completes once cancelled, or when this wait itself is cancelled (as
    // the losing side of a race is); never throws, so a race per read costs
    // no exception.
    asio::awaitable<void> until_cancelled() { return latch_.wait_quiet(); }
    Latch& latch() { return latch_; }

private:
    Latch latch_;
};

}  // namespace nqw::core
