#include "registry/signal_locator.hpp"

#include "core/asio_frame_warning.hpp"
#include "registry/tube_registry.hpp"
#include "tube/tube.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::registry {
namespace {

bool holds_channel(const tube::Tube& t, const std::string& channel_id) { return t.holds_channel(channel_id); }

class RegistrySignalLocator final : public channel::TubeSignalLocator {
public:
    explicit RegistrySignalLocator(TubeRegistry& registry) : registry_(registry) {}

    asio::awaitable<std::optional<std::string>> find_tube_with_channel(const std::string& channel_id) override {
        // One tube's lock at a time, in the registry's own order.
        const auto tubes = registry_.tubes().snapshot();
        for (const auto& entry : tubes)
            if (entry.second && holds_channel(*entry.second, channel_id)) co_return entry.first;
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<channel::SignalSender>> signal_sender(const std::string& tube_id) override {
        auto t = registry_.get_tube_by_id(tube_id);
        if (!t) co_return std::nullopt;
        channel::SignalSender sender = t->signal_sender();
        if (!sender) co_return std::nullopt;
        co_return sender;
    }

private:
    // The process-wide registry is never released.
    TubeRegistry& registry_;
};

}  // namespace

std::shared_ptr<channel::TubeSignalLocator> make_registry_signal_locator(TubeRegistry& registry) {
    return std::make_shared<RegistrySignalLocator>(registry);
}

}  // namespace nqw::registry

NQW_ASIO_FRAME_WARNING_RESTORE
