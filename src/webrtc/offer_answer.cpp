#include "webrtc/offer_answer.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "webrtc/peer_connection.hpp"
#include "core/asio_frame_warning.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::webrtc {
namespace {
constexpr const char* kOfferAnswerTarget = "norvel_qel_webrtc::webrtc_core";
constexpr std::string_view kMmsAttr = "a=max-message-size:";
constexpr std::string_view kSctpAttr = "a=sctp-port:";

// End of an attribute value: first CR after it, else first LF, else the end.
std::size_t value_end(const std::string& s, std::size_t from) {
    auto cr = s.find('\r', from);
    if (cr != std::string::npos) return cr;
    auto lf = s.find('\n', from);
    return lf != std::string::npos ? lf : s.size();
}

const char* gathering_name(stack::IceGatheringState s) {
    switch (s) {
        case stack::IceGatheringState::New: return "New";
        case stack::IceGatheringState::Gathering: return "Gathering";
        case stack::IceGatheringState::Complete: return "Complete";
    }
    return "Unspecified";
}

using DoneChannel = asio::experimental::concurrent_channel<void(std::error_code, int)>;

}  // namespace

std::optional<std::string> check_signaling_transition(stack::SignalingState state, bool is_answer, bool is_local) {
    bool reject = false;
    if (is_answer)
        reject = state == stack::SignalingState::Stable;
    else
        reject = state == (is_local ? stack::SignalingState::HaveLocalOffer : stack::SignalingState::HaveRemoteOffer);
    if (!reject) return std::nullopt;
    const char* what = is_local ? (is_answer ? "local answer" : "local offer") : (is_answer ? "remote answer" : "remote offer");
    return fmt::format("Invalid signaling state transition from {} applying {}", signaling_state_name(state), what);
}

std::uint32_t parse_remote_max_message_size(const std::string& sdp) {
    auto pos = sdp.find(kMmsAttr);
    if (pos == std::string::npos) return kOwnMaxMessageSize;
    pos += kMmsAttr.size();
    std::string_view v(sdp.data() + pos, value_end(sdp, pos) - pos);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.size() > 10) return kOwnMaxMessageSize;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return kOwnMaxMessageSize;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > 0xffffffffull) return kOwnMaxMessageSize;
    // 0 means the far end sets no limit; ours still applies.
    if (n == 0) return kOwnMaxMessageSize;
    return static_cast<std::uint32_t>(n);
}

std::string apply_max_message_size(std::string sdp, std::uint32_t negotiated) {
    auto pos = sdp.find(kMmsAttr);
    if (pos != std::string::npos) {
        auto start = pos + kMmsAttr.size();
        auto end = value_end(sdp, start);
        sdp.replace(start, end - start, std::to_string(negotiated));
        return sdp;
    }
    auto sctp = sdp.find(kSctpAttr);
    if (sctp == std::string::npos) return sdp;
    auto lf = sdp.find('\n', sctp);
    if (lf == std::string::npos) return sdp;
    sdp.insert(lf + 1, fmt::format("a=max-message-size:{}\r\n", negotiated));
    return sdp;
}

std::string patch_max_message_size(const WebRTCPeerConnection& pc, std::string local_sdp) {
    auto remote = pc.peer_connection()->remote_description();
    std::uint32_t remote_limit = remote ? parse_remote_max_message_size(remote->sdp) : kOwnMaxMessageSize;
    std::uint32_t negotiated = std::min(remote_limit, kOwnMaxMessageSize);
    NQW_DEBUG(kOfferAnswerTarget,
              "Patching SDP max-message-size: remote={}, ours={}, negotiated={} (tube_id: {}, conversation_id: {})",
              remote_limit, kOwnMaxMessageSize, negotiated, pc.tube_id(), or_dash(pc.conversation_id()));
    return apply_max_message_size(std::move(local_sdp), negotiated);
}

std::string redact_sdp(const std::string& sdp) {
    static constexpr std::string_view kPwd = "a=ice-pwd:";
    std::string out = sdp;
    for (auto pos = out.find(kPwd); pos != std::string::npos; pos = out.find(kPwd, pos + 1)) {
        auto start = pos + kPwd.size();
        auto end = out.find_first_of("\r\n", start);
        if (end == std::string::npos) end = out.size();
        out.replace(start, end - start, "[redacted]");
    }
    return out;
}

namespace {

// Hooks the end of candidate gathering: the channel returned gets one
// message once gathering is complete, then the hook replaces itself.
std::shared_ptr<DoneChannel> await_gathering_complete(WebRTCPeerConnection& pc, const char* kind,
                                                      const asio::any_io_executor& ex) {
    auto done = std::make_shared<DoneChannel>(ex, 1);
    auto slot = std::make_shared<std::mutex>();
    auto sender = std::make_shared<std::shared_ptr<DoneChannel>>(done);
    std::weak_ptr<stack::PeerConnection> weak_pc = pc.peer_connection();
    std::string tube_id = pc.tube_id();
    std::string kind_text = kind;
    auto conversation_id = pc.conversation_id();
    auto hook = [slot, sender, weak_pc, tube_id, kind_text, conversation_id](stack::IceGatheringState s) {
        NQW_DEBUG(kOfferAnswerTarget, "ICE gathering state changed (non-trickle {}) (tube_id: {}, new_state: {}, conversation_id: -)",
                  kind_text, tube_id, gathering_name(s));
        // This hook has taken the tube's own gathering handler's place, so
        // it records the gathering times that handler would have.
        if (conversation_id && s == stack::IceGatheringState::Gathering)
            services().record_ice_gathering_start(*conversation_id, core::unix_ms_now());
        if (s != stack::IceGatheringState::Complete) return;
        if (conversation_id) services().record_ice_gathering_complete(*conversation_id, core::unix_ms_now());
        std::shared_ptr<DoneChannel> ch;
        {
            std::lock_guard lk(*slot);
            ch = std::move(*sender);
        }
        if (ch) ch->try_send(std::error_code{}, 0);
        if (auto p = weak_pc.lock()) p->on_ice_gathering_state_change([](stack::IceGatheringState) {});
    };
    auto& stack_pc = *pc.peer_connection();
    stack_pc.on_ice_gathering_state_change(hook);
    // A Complete reported before the hook was installed must not be missed.
    if (stack_pc.ice_gathering_state() == stack::IceGatheringState::Complete) hook(stack::IceGatheringState::Complete);
    return done;
}

}  // namespace

asio::awaitable<Result<std::string>> create_offer_or_answer(std::shared_ptr<WebRTCPeerConnection> pc, bool is_offer) {
    using R = Result<std::string>;
    if (!pc) co_return R(Error{"No peer connection available"});
    if (pc->is_closing()) co_return R(Error{"Connection is closing"});
    const char* kind = is_offer ? "offer" : "answer";
    const auto& conv = or_dash(pc->conversation_id());
    auto& stack_pc = *pc->peer_connection();
    auto state = stack_pc.signaling_state();
    NQW_DEBUG(kOfferAnswerTarget, "Current signaling state before create_{} (tube_id: {}, state: {}, conversation_id: {})", kind,
              pc->tube_id(), signaling_state_name(state), conv);
    if (!is_offer && state != stack::SignalingState::HaveRemoteOffer)
        co_return R(Error{fmt::format("Cannot create answer when in state {} - must have remote offer",
                                      signaling_state_name(state))});
    if (is_offer && state == stack::SignalingState::HaveLocalOffer) {
        if (pc->trickle_ice()) co_return R(Error{"Cannot create offer when already have local offer (trickle ICE)"});
        auto local = stack_pc.local_description();
        if (!local)
            co_return R(Error{"Cannot create offer: already have local offer but failed to retrieve it (non-trickle)"});
        NQW_DEBUG(kOfferAnswerTarget, "Already have local offer and non-trickle, returning existing SDP (tube_id: {}, "
                           "conversation_id: {})",
                  pc->tube_id(), conv);
        co_return R(local->sdp);
    }

    stack::StackResult<std::string> created = stack::StackError{};
    if (is_offer) {
        auto op = stack_pc.create_offer();
        created = co_await std::move(op);
    } else {
        auto op = stack_pc.create_answer();
        created = co_await std::move(op);
    }
    if (!created.ok())
        co_return R(Error{fmt::format("Failed to create initial {}: {}", kind, created.error().to_string())});
    std::string sdp = std::move(created.value());
    auto type = is_offer ? stack::SdpType::Offer : stack::SdpType::Answer;

    if (pc->trickle_ice()) {
        if (log::is_verbose_logging())
            NQW_DEBUG(kOfferAnswerTarget, "Initial {} SDP (tube_id: {}, sdp: {}, conversation_id: {})", kind, pc->tube_id(),
                      redact_sdp(sdp), conv);
        if (auto st = stack::parse_session_description(type, sdp); !st.ok())
            co_return R(Error{fmt::format("Failed to create RTCSessionDescription for trickle {}: {}", kind,
                                          st.error().to_string())});
        auto op = stack_pc.set_local_description(type, sdp);
        auto st = co_await std::move(op);
        if (!st.ok()) co_return R(Error{"Failed to set local description: " + st.error().to_string()});
        co_return R(patch_max_message_size(*pc, std::move(sdp)));
    }

    NQW_DEBUG(kOfferAnswerTarget, "Non-trickle ICE: gathering candidates before returning {} (tube_id: {}, conversation_id: {})",
              kind, pc->tube_id(), conv);
    if (auto st = stack::parse_session_description(type, sdp); !st.ok())
        co_return R(Error{fmt::format("Failed to create RTCSessionDescription for initial {}: {}", kind,
                                      st.error().to_string())});
    {
        auto op = stack_pc.set_local_description(type, sdp);
        auto st = co_await std::move(op);
        if (!st.ok())
            co_return R(Error{fmt::format("Failed to set initial local description for {} (non-trickle): {}", kind,
                                          st.error().to_string())});
    }

    auto done = await_gathering_complete(*pc, kind, co_await asio::this_coro::executor);

    auto limit = services().read_resource_limits().ice_gather_timeout;
    NQW_DEBUG(kOfferAnswerTarget, "Waiting for ICE gathering with timeout {} (tube_id: {}, conversation_id: {})",
              format_duration(limit), pc->tube_id(), conv);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto recv = done->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    auto wait = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(recv) || std::move(wait));
    if (r.index() == 1) co_return R(Error{fmt::format("ICE gathering timeout for {}", kind)});
    if (std::get<0>(std::get<0>(r))) co_return R(Error{fmt::format("ICE gathering was cancelled for {}", kind)});

    NQW_DEBUG(kOfferAnswerTarget, "ICE gathering complete for non-trickle {} (tube_id: {}, conversation_id: {})", kind, pc->tube_id(),
              conv);
    auto local = stack_pc.local_description();
    if (!local) co_return R(Error{fmt::format("Failed to get local description after gathering for {}", kind)});
    if (!is_offer) co_return R(patch_max_message_size(*pc, std::move(local->sdp)));
    co_return R(std::move(local->sdp));
}

}  // namespace nqw::webrtc

NQW_ASIO_FRAME_WARNING_RESTORE
