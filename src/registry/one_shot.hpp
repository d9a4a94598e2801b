#pragma once
// A one-shot reply: the sender answers at most once; a sender dropped
// unanswered wakes the receiver with nothing.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/latch.hpp"

namespace nqw::registry {

template <class T>
class OneShot {
    struct State {
        std::mutex m;
        std::optional<T> value;
        bool receiver_gone = false;
        core::Latch done;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) {
                finish();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Sender() { finish(); }
        // False when the receiver has gone (the value is dropped).
        bool send(T v) {
            if (!s_) return false;
            bool delivered;
            {
                std::lock_guard lk(s_->m);
                delivered = !s_->receiver_gone;
                if (delivered) s_->value = std::move(v);
            }
            finish();
            return delivered;
        }

    private:
        void finish() {
            if (auto s = std::move(s_)) s->done.set();
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!s_) return;
            std::lock_guard lk(s_->m);
            s_->receiver_gone = true;
        }
        // The answer, or nothing when the sender went unanswered.
        asio::awaitable<std::optional<T>> recv() {
            co_await s_->done.wait();
            std::lock_guard lk(s_->m);
            co_return std::move(s_->value);
        }

    private:
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace nqw::registry
