#include "registry/tube_registry.hpp"

#include <asio/post.hpp>

#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "core/task_handle.hpp"

namespace nqw::registry {
namespace {
constexpr const char* kTubeRegistryTarget = "norvel_qel_webrtc::tube_registry";
constexpr std::size_t kCreateTimesKept = 100;

template <class T>
asio::awaitable<Result<T>> await_reply(typename OneShot<T>::Receiver rx) {
    auto op = rx.recv();
    auto v = co_await std::move(op);
    if (!v) co_return Result<T>(Error{kResponseChannelClosed});
    co_return Result<T>(std::move(*v));
}

// Sets `done` when dropped, however the creation task ended.
struct CreationSlot {
    std::optional<CreateResult> result;
    core::Latch done;
};
asio::awaitable<void> run_creation(TubeCreator creator, std::shared_ptr<TubeRegistry> self, CreateTubeRequest request,
                                   std::shared_ptr<CreationProgress> progress, std::shared_ptr<CreationSlot> slot) {
    struct SetOnExit {
        std::shared_ptr<CreationSlot> s;
        ~SetOnExit() { s->done.set(); }
    } guard{slot};
    if (request.tube_id) {
        auto settle = self->settle_tube_id(*request.tube_id, progress);
        co_await std::move(settle);
    }
    auto op = creator(*self, std::move(request), std::move(progress));
    auto r = co_await std::move(op);
    slot->result = std::move(r);
}
}  // namespace

Error registry_unavailable_error() { return Error{kRegistryUnavailable}; }

TubeRegistry::TubeRegistry(RegistryOptions options) : options_(std::move(options)), state_(std::make_shared<State>()) {
    state_->max_concurrent = options_.max_concurrent.value_or(config::max_concurrent_creates());
    NQW_DEBUG(kTubeRegistryTarget, "Registry configured with max_concurrent_creates: {} (NORVEL_GATEWAY_MAX_CONCURRENT_CREATES, "
                       "conversation_id: -)",
              state_->max_concurrent);
    if (!options_.creator)
        options_.creator = [](TubeRegistry& r, CreateTubeRequest req, std::shared_ptr<CreationProgress> p) {
            return r.create_tube(std::move(req), std::move(p));
        };
}

std::shared_ptr<TubeRegistry> TubeRegistry::create(RegistryOptions options) {
    return std::make_shared<TubeRegistry>(std::move(options));
}

bool TubeRegistry::actor_running() const {
    std::lock_guard lk(actor_mu_);
    return actor_alive_ && actor_alive_->load() && actor_runtime_.alive();
}

asio::any_io_executor TubeRegistry::actor_executor() const {
    std::lock_guard lk(actor_mu_);
    if (auto e = actor_runtime_.executor()) return *e;
    return {};
}

bool TubeRegistry::push(CommandPtr command) {
    std::lock_guard lk(actor_mu_);
    if (shut_down_) return false;
    // A runtime shutdown drops the actor task with its queue; the next
    // command starts a new actor on the runtime in use then.
    const bool alive = actor_alive_ && actor_alive_->load() && actor_runtime_.alive();
    if (alive && tx_.try_send(command) == core::SendResult::Sent) return true;
    core::RuntimeRef rt;
    try {
        rt = core::get_runtime();
    } catch (const std::exception& e) {
        NQW_ERROR(kTubeRegistryTarget, "Registry actor cannot start: {} (conversation_id: -)", e.what());
        return false;
    }
    auto [tx, rx] = core::make_queue<CommandPtr>();
    tx_ = std::move(tx);
    actor_runtime_ = rt->handle();
    actor_alive_ = std::make_shared<std::atomic<bool>>(true);
    // The spawn may start the actor at once on this thread (which holds actor_mu_).
    rt->spawn(run_actor(shared_from_this(), std::move(rx), actor_alive_));
    return tx_.try_send(std::move(command)) == core::SendResult::Sent;
}

asio::awaitable<void> TubeRegistry::run_actor(std::shared_ptr<TubeRegistry> self, core::QueueRx<CommandPtr> rx,
                                              std::shared_ptr<std::atomic<bool>> alive) {
    // Cleared however the task ends, also when its runtime drops it.
    struct ClearOnExit {
        std::shared_ptr<std::atomic<bool>> a;
        ~ClearOnExit() {
            if (a) a->store(false);
        }
    } clear{alive};
    auto& st = *self->state_;
    st.active_creates = std::make_shared<std::atomic<std::uint64_t>>(0);
    NQW_DEBUG(kTubeRegistryTarget, "Registry actor started (max_concurrent: {}, conversation_id: -)", st.max_concurrent);
    for (;;) {
        auto next = rx.recv();
        auto item = co_await std::move(next);
        if (!item) break;
        auto& command = **item;
        if (std::holds_alternative<cmd::Shutdown>(command)) {
            NQW_INFO(kTubeRegistryTarget, "Registry actor received shutdown command - exiting gracefully (conversation_id: -)");
            break;
        }
        if (auto* c = std::get_if<cmd::CreateTube>(&command)) {
            self->start_create(std::move(*c));
        } else if (auto* c = std::get_if<cmd::CreationEnded>(&command)) {
            self->end_create(std::move(*c));
        } else if (auto* c = std::get_if<cmd::CloseTube>(&command)) {
            self->spawn_close(std::move(*c));
        } else if (auto* c = std::get_if<cmd::SetServerMode>(&command)) {
            st.server_mode = c->server_mode;
        } else if (auto* c = std::get_if<cmd::AssociateConversation>(&command)) {
            st.conversations.insert(c->conversation_id, c->tube_id);
            c->reply.send(Status{});
        } else if (auto* c = std::get_if<cmd::GetMetrics>(&command)) {
            c->reply.send(self->build_metrics());
        } else if (auto* c = std::get_if<cmd::GetServerMode>(&command)) {
            c->reply.send(st.server_mode);
        }
    }
    alive->store(false);
    NQW_ERROR(kTubeRegistryTarget, "CRITICAL: Registry actor event loop terminated! (conversation_id: -)");
    NQW_ERROR(kTubeRegistryTarget, "All future tube operations will fail! (conversation_id: -)");
}

void TubeRegistry::start_create(cmd::CreateTube c) {
    auto& st = *state_;
    const auto active = st.active_creates->load();
    if (active >= st.max_concurrent) {
        NQW_WARN(kTubeRegistryTarget, "Registry at capacity: {}/{} creates active - rejecting new request (conversation_id: {})",
                 active, st.max_concurrent, c.request.conversation_id);
        c.reply.send(CreateResult(Error{fmt::format(
            "System overloaded: {} active creates (max {}). Please retry with backoff.", active, st.max_concurrent)}));
        ++st.total_failures;
        return;
    }
    auto ex = actor_executor();
    if (!ex) return;  // the runtime is going away: the reply goes unanswered
    st.active_creates->fetch_add(1);
    core::spawn_logged(ex, core::RunsOn::NewStrand, run_create(shared_from_this(), std::move(c), st.active_creates),
                       kTubeRegistryTarget, "Tube creation");
}

asio::awaitable<void> TubeRegistry::run_create(std::shared_ptr<TubeRegistry> self, cmd::CreateTube c,
                                               std::shared_ptr<std::atomic<std::uint64_t>> active) {
    // The slot is given back however this task ends.
    struct SlotRelease {
        std::shared_ptr<std::atomic<std::uint64_t>> active;
        void release() {
            if (active) active->fetch_sub(1);
            active.reset();
        }
        ~SlotRelease() { release(); }
    } slot_release{std::move(active)};
    const auto start = std::chrono::steady_clock::now();
    const std::string conv = c.request.conversation_id;
    const auto limit = config::tube_creation_timeout();

    auto progress = std::make_shared<CreationProgress>();
    auto slot = std::make_shared<CreationSlot>();
    auto ex = self->actor_executor();
    if (!ex) ex = co_await asio::this_coro::executor;
    auto task = core::TaskHandle::spawn(
        ex, run_creation(self->options_.creator, self, std::move(c.request), progress, slot));
    auto wait = slot->done.wait_for(limit);
    const bool finished = co_await std::move(wait);
    const auto elapsed = std::max(std::chrono::steady_clock::now() - start, std::chrono::steady_clock::duration::zero());

    CreateResult result = CreateResult(Error{"Tube creation ended without a result"});
    if (!finished) {
        task.abort();
        NQW_WARN(kTubeRegistryTarget, "Tube creation timed out after {} - likely router slowness or network issues "
                          "(conversation_id: {})",
                 config::format_duration(limit), conv);
        result = CreateResult(Error{fmt::format("Tube creation timed out after {} - check router connectivity and network",
                                                config::format_duration(limit))});
    } else if (slot->result) {
        result = std::move(*slot->result);
    }
    slot_release.release();
    auto ended = std::make_shared<RegistryCommand>(cmd::CreationEnded{
        std::move(result), std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), progress, std::move(c.reply)});
    if (self->push(ended)) co_return;
    // No actor to record it: the requester still gets its answer.
    auto& e = std::get<cmd::CreationEnded>(*ended);
    if (!e.result.ok()) self->undo_creation(*progress);
    release_tube_id(*progress);
    e.reply.send(std::move(e.result));
}

void TubeRegistry::end_create(cmd::CreationEnded c) {
    auto& st = *state_;
    ++st.total_creates;
    if (st.create_times.size() >= kCreateTimesKept) st.create_times.pop_front();
    st.create_times.push_back(c.elapsed);
    if (!c.result.ok()) {
        ++st.total_failures;
        // A tube the host was never told about must not stay registered.
        undo_creation(*c.progress);
    }
    // Only now may a creation waiting for the same id look again: it finds
    // the new tube to reuse, or no tube at all.
    release_tube_id(*c.progress);
    c.reply.send(std::move(c.result));
}

asio::awaitable<void> TubeRegistry::settle_tube_id(std::string tube_id, std::shared_ptr<CreationProgress> progress) {
    // Ends by a claim, by a registered tube with no creation of it under
    // way, or by the abort of this creation at its time-out.
    for (;;) {
        // The tube before the claim: a creation claims before it registers
        // and lets go only after its end was recorded.
        const bool registered = get_tube_by_id(tube_id) != nullptr;
        if (auto running = state_->creations_running->get(tube_id)) {
            NQW_DEBUG(kTubeRegistryTarget, "Tube {} is being created - waiting for that creation to end (conversation_id: -)",
                      tube_id);
            auto wait = (*running)->wait();
            co_await std::move(wait);
            continue;
        }
        if (registered) co_return;
        if (!claim_tube_id(tube_id, *progress)) continue;
        // Registered between the look and the claim by a creation that has ended since.
        if (get_tube_by_id(tube_id)) release_tube_id(*progress);
        co_return;
    }
}

bool TubeRegistry::claim_tube_id(const std::string& tube_id, CreationProgress& progress) {
    auto claim = TubeIdClaim::take(state_->creations_running, tube_id);
    if (!claim) return false;
    std::lock_guard lk(progress.m);
    progress.claim = std::move(claim);
    return true;
}

void TubeRegistry::release_tube_id(CreationProgress& progress) {
    std::unique_ptr<TubeIdClaim> claim;
    {
        std::lock_guard lk(progress.m);
        claim = std::move(progress.claim);
    }
}

RegistryMetrics TubeRegistry::build_metrics() const {
    const auto& st = *state_;
    RegistryMetrics m;
    m.active_creates = st.active_creates->load();
    m.max_concurrent = st.max_concurrent;
    m.queue_depth = 0;
    m.total_creates = st.total_creates;
    m.total_failures = st.total_failures;
    m.forced_removals = st.forced_removals.load();
    m.close_timeouts = st.close_timeouts.load();
    if (!st.create_times.empty()) {
        std::chrono::nanoseconds sum{0};
        for (auto d : st.create_times) sum += d;
        m.avg_create_time = sum / static_cast<std::int64_t>(st.create_times.size());
    }
    return m;
}

void TubeRegistry::spawn_close(cmd::CloseTube c) {
    auto task = [](std::shared_ptr<TubeRegistry> self, cmd::CloseTube c) -> asio::awaitable<void> {
        const std::string id = c.tube_id;
        auto op = self->close_tube_task(std::move(c.tube_id), c.reason);
        auto st = co_await std::move(op);
        c.reply.send(std::move(st));
        if (log::is_verbose_logging())
            NQW_DEBUG(kTubeRegistryTarget, "Close task completed for tube {} (spawned task, conversation_id: -)", id);
    };
    auto ex = actor_executor();
    if (!ex) return;  // the runtime is going away: the reply goes unanswered
    core::spawn_logged(ex, core::RunsOn::NewStrand, task(shared_from_this(), std::move(c)), kTubeRegistryTarget, "Tube close");
}

asio::awaitable<CreateResult> TubeRegistry::create_tube_via_actor(CreateTubeRequest request) {
    auto [tx, rx] = OneShot<CreateResult>::make();
    if (!push(std::make_shared<RegistryCommand>(cmd::CreateTube{std::move(request), std::move(tx)})))
        co_return CreateResult(registry_unavailable_error());
    auto op = rx.recv();
    auto v = co_await std::move(op);
    if (!v) co_return CreateResult(Error{kResponseChannelClosed});
    co_return std::move(*v);
}

asio::awaitable<Status> TubeRegistry::close_tube_via_actor(std::string tube_id,
                                                           std::optional<CloseConnectionReason> reason) {
    auto [tx, rx] = OneShot<Status>::make();
    if (!push(std::make_shared<RegistryCommand>(cmd::CloseTube{std::move(tube_id), reason, std::move(tx)})))
        co_return Status(registry_unavailable_error());
    auto op = rx.recv();
    auto v = co_await std::move(op);
    if (!v) co_return Status(Error{kResponseChannelClosed});
    co_return std::move(*v);
}

asio::awaitable<Status> TubeRegistry::associate_conversation(std::string tube_id, std::string conversation_id) {
    auto [tx, rx] = OneShot<Status>::make();
    if (!push(std::make_shared<RegistryCommand>(
            cmd::AssociateConversation{std::move(tube_id), std::move(conversation_id), std::move(tx)})))
        co_return Status(registry_unavailable_error());
    auto op = rx.recv();
    auto v = co_await std::move(op);
    if (!v) co_return Status(Error{kResponseChannelClosed});
    co_return std::move(*v);
}

asio::awaitable<Result<RegistryMetrics>> TubeRegistry::get_metrics() {
    auto [tx, rx] = OneShot<RegistryMetrics>::make();
    if (!push(std::make_shared<RegistryCommand>(cmd::GetMetrics{std::move(tx)})))
        co_return Result<RegistryMetrics>(registry_unavailable_error());
    auto op = await_reply<RegistryMetrics>(std::move(rx));
    co_return co_await std::move(op);
}

asio::awaitable<Result<bool>> TubeRegistry::get_server_mode() {
    auto [tx, rx] = OneShot<bool>::make();
    if (!push(std::make_shared<RegistryCommand>(cmd::GetServerMode{std::move(tx)})))
        co_return Result<bool>(registry_unavailable_error());
    auto op = await_reply<bool>(std::move(rx));
    co_return co_await std::move(op);
}

Status TubeRegistry::set_server_mode(bool server_mode) {
    if (!push(std::make_shared<RegistryCommand>(cmd::SetServerMode{server_mode}))) return registry_unavailable_error();
    return {};
}

Status TubeRegistry::shutdown_actor() {
    if (!push(std::make_shared<RegistryCommand>(cmd::Shutdown{}))) return registry_unavailable_error();
    std::lock_guard lk(actor_mu_);
    shut_down_ = true;
    return {};
}

TubePtr TubeRegistry::get_tube_by_id(const std::string& tube_id) const {
    return state_->tubes.get(tube_id).value_or(nullptr);
}

TubePtr TubeRegistry::get_tube_by_conversation_id(const std::string& conversation_id) const {
    auto id = state_->conversations.get(conversation_id);
    if (!id) return nullptr;
    return get_tube_by_id(*id);
}

}  // namespace nqw::registry
