#pragma once
// A tube's registration with the metrics collector, ended when the handle is
// released.
#include <memory>
#include <string>

namespace nqw::metrics {

class MetricsCollector;

class MetricsHandle {
public:
    // Registers the conversation with the process-wide collector.
    MetricsHandle(std::string conversation_id, std::string tube_id);
    MetricsHandle(std::shared_ptr<MetricsCollector> collector, std::string conversation_id, std::string tube_id);
    ~MetricsHandle();
    MetricsHandle(MetricsHandle&& other) noexcept;
    MetricsHandle& operator=(MetricsHandle&& other) noexcept;
    MetricsHandle(const MetricsHandle&) = delete;
    MetricsHandle& operator=(const MetricsHandle&) = delete;

    const std::string& conversation_id() const noexcept { return conversation_id_; }
    const std::string& tube_id() const noexcept { return tube_id_; }

private:
    void release() noexcept;

    std::shared_ptr<MetricsCollector> collector_;  // empty once moved from
    std::string conversation_id_;
    std::string tube_id_;
};

}  // namespace nqw::metrics
