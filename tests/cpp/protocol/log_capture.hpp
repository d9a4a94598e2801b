/*
 * A mutex-guarded vector sits between the code that logs and the test that reads it: log()
 * appends, and take() empties the vector and hands back the batch. Records pile up across tests in
 * the process, so a test calls take() to discard old ones, runs its code, then takes again and
 * filters the batch with the helpers.
 */
#pragma once
// Installs one process-wide logger that keeps every record, so tests can
// check the exact log lines a fault produces.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.hpp"

namespace nqw::testing {

class CapturingLogger : public log::Logger {
public:
    bool enabled(log::Level) const noexcept override { return true; }
    void log(log::LogMessage&& rec) noexcept override {
        std::lock_guard lk(mu_);
        records_.push_back(std::move(rec));
    }
    std::vector<log::LogMessage> take() {
        std::lock_guard lk(mu_);
        return std::exchange(records_, {});
    }

private:
    std::mutex mu_;
    std::vector<log::LogMessage> records_;
};

// The static local installs the logger on the first call only, and nothing logged earlier is
// captured, so call this before the code under test.
inline CapturingLogger& capture_logs() {
    static std::shared_ptr<CapturingLogger> logger = [] {
        auto l = std::make_shared<CapturingLogger>();
        log::set_logger(l);
        log::set_max_level(log::LevelFilter::Trace);
        return l;
    }();
    return *logger;
}

inline std::vector<std::string> messages_at(const std::vector<log::LogMessage>& recs,
                                            log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : recs)
        if (r.level == level) out.push_back(r.message);
    return out;
}

inline bool has_message(const std::vector<log::LogMessage>& recs, const std::string& needle) {
    return std::any_of(recs.begin(), recs.end(), [&](const log::LogMessage& r) {
        return r.message.find(needle) != std::string::npos;
    });
}

}  // namespace nqw::testing
