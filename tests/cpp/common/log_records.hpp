#pragma once
// One process-wide logger that keeps every record and lets a test wait,
// bounded, for the record a background task writes.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.hpp"

namespace nqw::test {

class LogRecords : public log::Logger {
public:
    bool enabled(log::Level) const noexcept override { return true; }
    void log(log::LogMessage&& r) noexcept override {
        {
            std::lock_guard lock(m_);
            records_.push_back(std::move(r));
        }
        cv_.notify_all();
    }

    // Index past the last record: a mark to count from.
    std::size_t mark() const {
        std::lock_guard lock(m_);
        return records_.size();
    }
    // Messages since `from` that contain `needle`.
    std::vector<std::string> since(std::size_t from, const std::string& needle) const {
        std::lock_guard lock(m_);
        return matching(from, needle, nullptr);
    }
    std::vector<std::string> since(std::size_t from, const std::string& needle, log::Level level) const {
        std::lock_guard lock(m_);
        return matching(from, needle, &level);
    }
    std::size_t count(std::size_t from, const std::string& needle) const { return since(from, needle).size(); }
    // A record with exactly this target and message (and level, when given).
    bool has(std::string_view target, const std::string& message, std::optional<log::Level> level = std::nullopt) const {
        std::lock_guard lock(m_);
        return std::any_of(records_.begin(), records_.end(), [&](const log::LogMessage& r) {
            return r.target == target && r.message == message && (!level || r.level == *level);
        });
    }
    // Whole records since `from`, for checks on level or target as well.
    std::vector<log::LogMessage> records_since(std::size_t from) const {
        std::lock_guard lock(m_);
        return {records_.begin() + static_cast<std::ptrdiff_t>(std::min(from, records_.size())), records_.end()};
    }
    // Waits at most `limit` until `n` records since `from` contain `needle`.
    bool wait_for(std::size_t from, const std::string& needle, std::size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return matching(from, needle, nullptr).size() >= n; });
    }

private:
    std::vector<std::string> matching(std::size_t from, const std::string& needle, const log::Level* level) const {
        std::vector<std::string> out;
        for (std::size_t i = from; i < records_.size(); ++i)
            if ((!level || records_[i].level == *level) && records_[i].message.find(needle) != std::string::npos)
                out.push_back(records_[i].message);
        return out;
    }

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<log::LogMessage> records_;
};

// Installed on first use, every level passing.
inline LogRecords& logs() {
    static std::shared_ptr<LogRecords> l = [] {
        auto p = std::make_shared<LogRecords>();
        log::set_logger(p);
        log::set_max_level(log::LevelFilter::Trace);
        return p;
    }();
    return *l;
}

}  // namespace nqw::test
