#pragma once
// The one polling helper of the tests: checks `pred` every 5 ms until it
// holds or `limit` has passed, and returns the outcome of a last check.
// Prefer waiting for an event (a marker record, a barrier reply) where
// there is one; this is for state with no event of its own.
#include <chrono>
#include <thread>

namespace nqw::test {

template <class P>
bool wait_until(P&& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace nqw::test
