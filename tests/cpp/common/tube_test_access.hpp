#pragma once
// Tests reach the tube's cells that no operation of the tube exposes.
#include "tube/tube.hpp"

namespace nqw::tube {

struct TubeTestAccess {
    static Guarded<std::shared_ptr<void>>& metrics_handle(Tube& t) { return t.metrics_handle_; }
    static Guarded<std::optional<core::TaskHandle>>& keepalive_task(Tube& t) { return t.keepalive_task_; }
    static Guarded<DataChannelMap>& data_channels(Tube& t) { return t.data_channels_; }
    static auto& channel_shutdown_notifiers(Tube& t) { return t.channel_shutdown_notifiers_; }
    static auto& channel_close_reasons(Tube& t) { return t.channel_close_reasons_; }
    static auto& active_channels(Tube& t) { return t.active_channels_; }
};

}  // namespace nqw::tube
