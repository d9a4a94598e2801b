#pragma once
// Whether the host reaches the outside: a TCP connection to one of a list of
// endpoints. Every network monitor of the process asks the same question at
// the same period, so one answer serves them all: a result younger than the
// caller's freshness is reused, and a probe already under way is joined.
// Otherwise a thousand tubes would open a thousand connections to the same
// public resolvers every few seconds.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/latch.hpp"

namespace nqw::webrtc {

class ConnectivityProbe {
public:
    static ConnectivityProbe& shared();

    // True when one of `endpoints` ("host:port") took a connection within
    // `timeout`, or the list is empty.
    asio::awaitable<bool> check(std::vector<std::string> endpoints, std::chrono::milliseconds timeout,
                                std::chrono::steady_clock::duration fresh_for);

private:
    asio::awaitable<bool> probe(const std::vector<std::string>& endpoints, std::chrono::milliseconds timeout);

    mutable std::mutex m_;
    std::vector<std::string> last_endpoints_;
    bool last_ok_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_at_;  // none before the first answer
    std::shared_ptr<core::Latch> in_flight_;  // set when the probe under way ends
    std::vector<std::string> in_flight_endpoints_;
};

}  // namespace nqw::webrtc
