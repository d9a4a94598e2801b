#pragma once
// The JSON a channel answers to a MetricsRequest on its control connection.
#include <functional>
#include <memory>
#include <string>

namespace nqw::channel {
class Channel;
}

namespace nqw::metrics {

class MetricsCollector;

// Compact JSON, keys ascending: schema, transport, version, uptime and the
// number of conversations registered for `tube_id`; for a registered
// conversation also its bytes, SCTP, legs, quality and errors as of the last
// statistics fold. Empty text only if the JSON cannot be written.
std::string build_metrics_response(const MetricsCollector& collector, const std::string& conversation_id,
                                   const std::string& tube_id);

// What a tube installs as its channels' metrics_response hook: the answer
// for the asking channel's conversation, counted over this tube only.
std::function<std::string(const channel::Channel&)> metrics_response_hook(
    std::string tube_id, std::shared_ptr<MetricsCollector> collector = nullptr);

}  // namespace nqw::metrics
