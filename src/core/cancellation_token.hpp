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
    Latch& latch() { return latch_; }

private:
    Latch latch_;
};

}  // namespace nqw::core
