#pragma once
// The process's warnings and errors, kept for a test to look through; only
// these levels are enabled, so a long stream does not fill it with debug
// records (nor the process's memory, which some tests measure).
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.hpp"

namespace nqw::test {

class WarnRecords : public log::Logger {
public:
    bool enabled(log::Level l) const noexcept override { return l <= log::Level::Warn; }
    void log(log::LogMessage&& r) noexcept override {
        if (!enabled(r.level)) return;
        std::lock_guard lk(m_);
        messages_.push_back(std::move(r.message));
    }
    // Messages that contain `needle`.
    std::vector<std::string> with(const std::string& needle) const {
        std::lock_guard lk(m_);
        std::vector<std::string> out;
        for (const auto& m : messages_)
            if (m.find(needle) != std::string::npos) out.push_back(m);
        return out;
    }
    // Installed as the process's logger on first use.
    static WarnRecords& get() {
        static std::shared_ptr<WarnRecords> inst = [] {
            auto l = std::make_shared<WarnRecords>();
            log::set_logger(l);
            log::set_max_level(log::LevelFilter::Warn);
            return l;
        }();
        return *inst;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> messages_;
};

}  // namespace nqw::test
