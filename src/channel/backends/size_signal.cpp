#include "channel/backends/size_signal.hpp"
#include "core/spawn.hpp"

#include <array>
#include <mutex>
#include <random>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/logger.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kSizeSignalTarget = "norvel_qel_webrtc::channel::connections";

std::mutex g_locator_m;
std::shared_ptr<TubeSignalLocator>& locator_slot() {
    static auto* slot = new std::shared_ptr<TubeSignalLocator>;  // lives for the process
    return *slot;
}

// Random UUID version 4, lower-case hyphenated.
std::string new_signal_id() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), int(b.size())) != 1) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}
}  // namespace

void set_tube_signal_locator(std::shared_ptr<TubeSignalLocator> locator) {
    std::lock_guard lock(g_locator_m);
    locator_slot() = std::move(locator);
}

std::shared_ptr<TubeSignalLocator> tube_signal_locator() {
    std::lock_guard lock(g_locator_m);
    return locator_slot();
}

asio::awaitable<void> send_actual_size_signal(std::string channel_id, std::string conversation_id, std::string data) {
    const bool verbose = log::is_verbose_logging();
    auto locator = tube_signal_locator();
    std::optional<std::string> tube_id;
    if (locator) tube_id = co_await locator->find_tube_with_channel(channel_id);
    if (!tube_id) {
        NQW_DEBUG(kSizeSignalTarget, "OUTBOUND: Could not find tube containing this channel (conversation_id: -)");
        co_return;
    }
    if (verbose)
        NQW_DEBUG(kSizeSignalTarget, "OUTBOUND: Found tube containing this channel (channel_id: {}, conversation_id: {}, tube_id: {})",
                  channel_id, conversation_id, *tube_id);
    std::optional<SignalSender> sender = co_await locator->signal_sender(*tube_id);
    if (!sender || !*sender) {
        NQW_DEBUG(kSizeSignalTarget, "OUTBOUND: No signal sender found for tube (tube_id: {}, conversation_id: -)", *tube_id);
        co_return;
    }
    // The host knows the channel as the signal's conversation.
    SignalMessage m{*tube_id, "guacd_instruction", std::move(data), channel_id, new_signal_id(), "OK", false};
    if (!(*sender)(std::move(m))) {
        NQW_DEBUG(kSizeSignalTarget,
                  "OUTBOUND: Failed to send actual size signal to Python (tube_id: {}, channel_id: {}, conversation_id: {}, error: {})",
                  *tube_id, channel_id, conversation_id, "channel closed");
    } else if (verbose) {
        NQW_DEBUG(kSizeSignalTarget, "OUTBOUND: Successfully sent actual size signal to Python (tube_id: {}, channel_id: {}, conversation_id: {})",
                  *tube_id, channel_id, conversation_id);
    }
}

SizeSignalStarter size_signal_starter(asio::any_io_executor ex) {
    return [ex](std::string channel_id, std::string conversation_id, std::string data) {
        core::spawn_logged(ex, core::RunsOn::Executor,
                           send_actual_size_signal(std::move(channel_id), std::move(conversation_id), std::move(data)),
                           kSizeSignalTarget, "Size signal");
    };
}

}  // namespace nqw::channel
