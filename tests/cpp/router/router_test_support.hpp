#pragma once
// Helpers of the router tests: an io_context on its own thread, a scoped
// environment variable and a process-wide logger that keeps every record.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "common/io_thread.hpp"
#include "common/scoped_env.hpp"
#include "core/logger.hpp"

namespace nqw::router::test {

// run() waits at most 40 s unless told otherwise.
struct IoThread : nqw::test::IoThread {
    IoThread() : nqw::test::IoThread(std::chrono::seconds(40)) {}
};

using nqw::test::ScopedEnv;

struct Record {
    log::Level level;
    std::string target;
    std::string message;
};

class LogRecords : public log::Logger {
public:
    bool enabled(log::Level) const noexcept override { return true; }
    void log(log::LogMessage&& r) noexcept override {
        std::lock_guard lock(m_);
        records_.push_back({r.level, r.target, std::move(r.message)});
    }
    std::size_t mark() const {
        std::lock_guard lock(m_);
        return records_.size();
    }
    std::vector<Record> since(std::size_t from, const std::string& needle) const {
        std::lock_guard lock(m_);
        std::vector<Record> out;
        for (std::size_t i = from; i < records_.size(); ++i)
            if (records_[i].message.find(needle) != std::string::npos) out.push_back(records_[i]);
        return out;
    }
    std::vector<Record> all_since(std::size_t from) const { return since(from, ""); }

private:
    mutable std::mutex m_;
    std::vector<Record> records_;
};

inline LogRecords& logs() {
    static std::shared_ptr<LogRecords> l = [] {
        auto p = std::make_shared<LogRecords>();
        log::set_logger(p);
        log::set_max_level(log::LevelFilter::Trace);
        return p;
    }();
    return *l;
}

}  // namespace nqw::router::test
