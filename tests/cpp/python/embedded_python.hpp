#pragma once
// What the Python layer's test binaries share: one embedded interpreter for
// the process, a logger that keeps every record, and a fixture that sets up
// both.
#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.hpp"

namespace nqw::test {

class CaptureLogger : public log::Logger {
public:
    bool enabled(log::Level) const noexcept override { return true; }
    void log(log::LogMessage&& r) noexcept override {
        std::lock_guard lock(m);
        records.push_back(std::move(r));
    }
    bool has(log::Level level, const std::string& text) {
        std::lock_guard lock(m);
        for (auto& r : records)
            if (r.level == level && r.message == text) return true;
        return false;
    }
    bool has_prefix(log::Level level, const std::string& prefix) {
        std::lock_guard lock(m);
        for (auto& r : records)
            if (r.level == level && r.message.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::vector<std::string> warnings() {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (auto& r : records)
            if (r.level == log::Level::Warn) out.push_back(r.message);
        return out;
    }
    void clear() {
        std::lock_guard lock(m);
        records.clear();
    }
    std::mutex m;
    std::vector<log::LogMessage> records;
};

// The process-wide logger, installed at the most verbose level on first use.
inline CaptureLogger& capture() {
    static auto l = [] {
        auto p = std::make_shared<CaptureLogger>();
        log::set_logger(p);
        log::set_max_level(log::LevelFilter::Trace);
        return p;
    }();
    return *l;
}

// One interpreter for the process, never finalised: runtime threads may
// still touch Python at exit.
inline void ensure_python() {
    static bool started = [] {
        new pybind11::scoped_interpreter();
        PyEval_SaveThread();  // tests take the lock where they touch Python
        return true;
    }();
    (void)started;
}

class EmbeddedPython : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_python();
        capture().clear();
    }
};

}  // namespace nqw::test
