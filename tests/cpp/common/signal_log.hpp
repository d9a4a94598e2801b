#pragma once
// Every signal a peer connection or tube sent the host, in order; a
// forwarder, once set, sees each later one (as the host relays candidates).
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/signal_message.hpp"
#include "webrtc/webrtc_services.hpp"

namespace nqw::test {

class SignalLog {
public:
    webrtc::SignalSender sender() {
        return [this](SignalMessage m) {
            std::function<void(const SignalMessage&)> fwd;
            {
                std::lock_guard lk(mu_);
                signals_.push_back(m);
                fwd = forward_;
            }
            if (fwd) fwd(m);
            return true;
        };
    }
    void forward(std::function<void(const SignalMessage&)> f) {
        std::lock_guard lk(mu_);
        forward_ = std::move(f);
    }
    std::vector<SignalMessage> all() const {
        std::lock_guard lk(mu_);
        return signals_;
    }
    std::vector<SignalMessage> of_kind(const std::string& kind) const {
        std::lock_guard lk(mu_);
        std::vector<SignalMessage> out;
        for (const auto& s : signals_)
            if (s.kind == kind) out.push_back(s);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<SignalMessage> signals_;
    std::function<void(const SignalMessage&)> forward_;
};

}  // namespace nqw::test
