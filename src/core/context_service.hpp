#pragma once
// State that the pending operations of one execution context share, told
// when that context shuts down: the hook by which they are dropped with it,
// as asio drops its own pending operations.
#include <memory>

#include <asio/execution_context.hpp>

namespace nqw::core {

// `State` is default-constructible and has `void shut_down()`, which the
// context calls once as it shuts down, before it is destroyed.
template <class State>
class ContextStateService final : public asio::execution_context::service {
public:
    using key_type = ContextStateService;
    static inline asio::execution_context::id id;
    explicit ContextStateService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), state_(std::make_shared<State>()) {}
    const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
    void shutdown() override { state_->shut_down(); }
    std::shared_ptr<State> state_;
};

// The `State` of `ctx`, made at the first call.
template <class State>
std::shared_ptr<State> context_state(asio::execution_context& ctx) {
    return asio::use_service<ContextStateService<State>>(ctx).state();
}

}  // namespace nqw::core
