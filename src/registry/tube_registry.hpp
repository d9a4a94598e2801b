#pragma once
// The process-wide owner of every tube: two maps any thread may read, and
// one actor task that performs the ordered changes (creation under a
// concurrency limit and a time-out, the start of each close, conversation
// association, the server-mode flag, creation metrics). Callers reach the
// actor through one unbounded command queue, each command carrying its own
// one-shot reply. The actor is started on first use and again after the
// runtime it ran on was shut down.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "channel/channel.hpp"
#include "channel/redaction.hpp"
#include "core/close_reason.hpp"
#include "core/latch.hpp"
#include "core/queue.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "registry/concurrent_map.hpp"
#include "registry/one_shot.hpp"
#include "registry/tube_id_claim.hpp"
#include "webrtc/webrtc_services.hpp"

namespace nqw::tube {
class Tube;
}

namespace nqw::registry {

using TubePtr = std::shared_ptr<tube::Tube>;
using CreateResultMap = std::map<std::string, std::string>;
using CreateResult = Result<CreateResultMap>;

inline constexpr const char* kRegistryUnavailable = "Registry actor unavailable";
inline constexpr const char* kResponseChannelClosed = "Registry actor response channel closed";

struct CreateTubeRequest {
    std::string conversation_id;
    channel::SettingsMap settings;
    bool trickle_ice = true;
    std::string callback_token;
    std::string vrelay_server;
    std::string client_version;
    std::optional<std::string> qzv_config;
    std::optional<std::string> initial_offer_sdp;  // standard base64
    webrtc::SignalSender signal_sender;
    std::optional<std::string> tube_id;
    std::uint32_t capabilities = 0;
    std::optional<channel::HandlerEventTx> python_handler_tx;
};

struct RegistryMetrics {
    std::uint64_t active_creates = 0;
    std::uint64_t max_concurrent = 0;
    std::uint64_t queue_depth = 0;
    std::uint64_t total_creates = 0;
    std::uint64_t total_failures = 0;
    std::uint64_t forced_removals = 0;
    std::uint64_t close_timeouts = 0;
    std::chrono::nanoseconds avg_create_time{0};
};

// What a creation registered, shared with the actor so that a creation
// that failed or ran out of time can be undone, also while it still runs.
struct CreationProgress {
    std::mutex m;
    bool abandoned = false;
    TubePtr registered;  // a new tube entered in the maps
    // The id this creation may register; let go once the creation was
    // recorded (and undone when it failed).
    std::unique_ptr<TubeIdClaim> claim;
};

class TubeRegistry;
// The creation itself; the default is TubeRegistry::create_tube.
using TubeCreator =
    std::function<asio::awaitable<CreateResult>(TubeRegistry&, CreateTubeRequest, std::shared_ptr<CreationProgress>)>;

struct RegistryOptions {
    // Empty: NORVEL_GATEWAY_MAX_CONCURRENT_CREATES, read when built.
    std::optional<std::uint64_t> max_concurrent;
    TubeCreator creator;
    // Bound of Tube::close inside the registry's close.
    std::chrono::steady_clock::duration close_bound = std::chrono::seconds(30);
    // A closing tube whose peer connection is Failed or Closed and idle
    // longer than this is removed by the next close.
    std::chrono::steady_clock::duration stuck_threshold = std::chrono::seconds(300);
};

namespace cmd {
struct CreateTube {
    CreateTubeRequest request;
    OneShot<CreateResult>::Sender reply;
};
struct CloseTube {
    std::string tube_id;
    std::optional<CloseConnectionReason> reason;
    OneShot<Status>::Sender reply;
};
struct SetServerMode {
    bool server_mode = false;
};
struct AssociateConversation {
    std::string tube_id, conversation_id;
    OneShot<Status>::Sender reply;
};
struct GetMetrics {
    OneShot<RegistryMetrics>::Sender reply;
};
struct GetServerMode {
    OneShot<bool>::Sender reply;
};
struct Shutdown {};
// Sent by a creation's own task once it ended (or ran out of time): the
// actor records it, undoes a failed one and answers the requester.
struct CreationEnded {
    CreateResult result;
    std::chrono::nanoseconds elapsed{0};
    std::shared_ptr<CreationProgress> progress;
    OneShot<CreateResult>::Sender reply;
};
}  // namespace cmd

using RegistryCommand = std::variant<cmd::CreateTube, cmd::CloseTube, cmd::SetServerMode, cmd::AssociateConversation,
                                     cmd::GetMetrics, cmd::GetServerMode, cmd::Shutdown, cmd::CreationEnded>;

class TubeRegistry : public std::enable_shared_from_this<TubeRegistry> {
public:
    // The process-wide registry, built on first use.
    static TubeRegistry& instance();
    static std::shared_ptr<TubeRegistry> create(RegistryOptions options = {});

    // Commands through the actor.
    asio::awaitable<CreateResult> create_tube_via_actor(CreateTubeRequest request);
    asio::awaitable<Status> close_tube_via_actor(std::string tube_id, std::optional<CloseConnectionReason> reason);
    asio::awaitable<Status> associate_conversation(std::string tube_id, std::string conversation_id);
    asio::awaitable<Result<RegistryMetrics>> get_metrics();
    asio::awaitable<Result<bool>> get_server_mode();
    Status set_server_mode(bool server_mode);
    Status shutdown_actor();

    // Lookups without the actor.
    TubePtr get_tube_by_id(const std::string& tube_id) const;
    TubePtr get_tube_by_conversation_id(const std::string& conversation_id) const;
    ConcurrentMap<std::string, TubePtr>& tubes() noexcept { return state_->tubes; }
    ConcurrentMap<std::string, std::string>& conversations() noexcept { return state_->conversations; }

    // The creation of one CreateTube command (a task of its own, started by the actor).
    asio::awaitable<CreateResult> create_tube(CreateTubeRequest request, std::shared_ptr<CreationProgress> progress);
    // Run before a creation that names `tube_id`: waits while another
    // creation holds that id, then claims it for this one unless the tube
    // is registered with no creation of it under way (a reuse).
    asio::awaitable<void> settle_tube_id(std::string tube_id, std::shared_ptr<CreationProgress> progress);
    // The registry's close of one tube (run as its own task per CloseTube).
    asio::awaitable<Status> close_tube_task(std::string tube_id, std::optional<CloseConnectionReason> reason);

    // Actor state shared with close tasks, kept across actor restarts.
    struct State {
        ConcurrentMap<std::string, TubePtr> tubes;
        ConcurrentMap<std::string, std::string> conversations;
        // Set when the close that runs for a tube has removed it: a second
        // close request waits for that, so a close that returns leaves no tube.
        ConcurrentMap<std::string, std::shared_ptr<core::Latch>> closes_running;
        // The tube ids that a creation under way holds (see TubeIdClaim).
        std::shared_ptr<ClaimMap> creations_running = std::make_shared<ClaimMap>();
        // The running actor's count of creations under way: +1 when it
        // starts one, -1 when that creation's task ends, however it ends.
        // Each actor starts with a fresh count: creations left behind by a
        // runtime that was shut down never end and hold no slot of the next.
        std::shared_ptr<std::atomic<std::uint64_t>> active_creates = std::make_shared<std::atomic<std::uint64_t>>(0);
        std::atomic<std::uint64_t> forced_removals{0};
        std::atomic<std::uint64_t> close_timeouts{0};
        std::uint64_t max_concurrent = 0;
        // Touched only by the actor task (one actor at a time); a creation
        // reaches them through commands.
        std::deque<std::chrono::nanoseconds> create_times;
        std::uint64_t total_creates = 0;
        std::uint64_t total_failures = 0;
        bool server_mode = false;
    };
    const RegistryOptions& options() const noexcept { return options_; }
    // True while an actor task is running (for tests).
    bool actor_running() const;

    explicit TubeRegistry(RegistryOptions options);

private:
    using CommandPtr = std::shared_ptr<RegistryCommand>;
    // Queues a command, starting the actor when none runs; false when it
    // cannot be started (or was shut down on purpose).
    bool push(CommandPtr command);
    static asio::awaitable<void> run_actor(std::shared_ptr<TubeRegistry> self, core::QueueRx<CommandPtr> rx,
                                           std::shared_ptr<std::atomic<bool>> alive);
    // Starts a creation as a task of its own, unless the limit is reached;
    // the actor goes on serving commands while it runs.
    void start_create(cmd::CreateTube c);
    static asio::awaitable<void> run_create(std::shared_ptr<TubeRegistry> self, cmd::CreateTube c,
                                            std::shared_ptr<std::atomic<std::uint64_t>> active);
    void end_create(cmd::CreationEnded c);
    // Removes a failed or abandoned creation's new tube and closes it.
    void undo_creation(CreationProgress& progress);
    // Claims `tube_id` for the creation; false when another holds it.
    bool claim_tube_id(const std::string& tube_id, CreationProgress& progress);
    // Lets the creation's claimed id go, waking the creations that wait for it.
    static void release_tube_id(CreationProgress& progress);
    void spawn_close(cmd::CloseTube c);
    asio::awaitable<CreateResult> reuse_tube(TubePtr tube, CreateTubeRequest request);
    asio::awaitable<CreateResult> create_new_tube(CreateTubeRequest request, std::shared_ptr<CreationProgress> progress);
    RegistryMetrics build_metrics() const;
    // The executor of the runtime the actor runs on (empty once it is gone).
    asio::any_io_executor actor_executor() const;

    RegistryOptions options_;
    std::shared_ptr<State> state_;
    mutable std::mutex actor_mu_;
    core::QueueTx<CommandPtr> tx_;
    core::RuntimeHandle actor_runtime_;
    std::shared_ptr<std::atomic<bool>> actor_alive_;
    bool shut_down_ = false;
};

// "Registry actor unavailable" for a command that could not be queued.
Error registry_unavailable_error();

}  // namespace nqw::registry
