// The host side of host-handled connections, against a real interpreter:
// event dictionaries and batches reaching a Python callback, the outbound
// slot, and a callback that sends back through the outbound queue.
#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "channel/memory_pipe.hpp"
#include "channel/frame/frame_format.hpp"
#include "core/logger.hpp"
#include "python/handler_task.hpp"
#include "python/outbound_queue.hpp"
#include "python/utils.hpp"
#include "embedded_python.hpp"
#include "common/stack_like_pipe.hpp"
#include "common/wait_until.hpp"

namespace py = pybind11;
using namespace nqw;
using namespace nqw::channel;
using namespace std::chrono_literals;
using test::capture;

namespace {

using nqw::test::wait_until;

// Like eventually, with `pred` run under the interpreter lock.
template <class F>
bool eventually_under_gil(F pred) {
    return wait_until([&] {
        python::GilGuard gil;
        return pred();
    });
}

// A Python namespace that is dropped under the interpreter lock.
struct Scope {
    std::unique_ptr<py::object> d;
    explicit Scope(const char* code) {
        python::GilGuard gil;
        d = std::make_unique<py::object>(py::dict());
        py::exec(code, *d);
    }
    ~Scope() {
        python::GilGuard gil;
        d.reset();
    }
    py::object operator[](const char* k) const { return (*d)[k]; }
    std::size_t len(const char* k) const {
        python::GilGuard gil;
        return py::len((*d)[k]);
    }
};

PythonHandlerEvent opened(std::uint32_t n) { return {PythonHandlerEvent::Kind::ConnectionOpened, n, {}, {}}; }
PythonHandlerEvent data(std::uint32_t n, const std::string& text) {
    return {PythonHandlerEvent::Kind::Data, n, Bytes::copy_from(text), {}};
}
PythonHandlerEvent closed(std::uint32_t n, CloseConnectionReason reason) {
    return {PythonHandlerEvent::Kind::ConnectionClosed, n, {}, reason};
}

using HandlerTaskPython = test::EmbeddedPython;

}  // namespace

TEST_F(HandlerTaskPython, EventsArriveAsDictionariesInBatchesOfTen) {
    auto [tx, rx] = python::make_handler_event_queue();
    tx.try_send(opened(1));
    for (std::uint32_t i = 0; i < 12; ++i) tx.try_send(data(1, "p" + std::to_string(i)));
    tx.try_send(data(2, std::string("\0\xff", 2)));
    tx.try_send(closed(1, CloseConnectionReason::ConnectionFailed));
    Scope s(R"(
import weakref
batches = []
def cb(events):
    batches.append([list(e.items()) for e in events])
ref = weakref.ref(cb)
)");
    {
        python::GilGuard gil;
        python::spawn_handler_task(core::get_runtime(), "conv-1", std::move(rx), s["cb"]);
        py::exec("del cb", *s.d);
    }
    ASSERT_TRUE(wait_until([&] { return s.len("batches") == 2; }));
    {
        python::GilGuard gil;
        py::list batches = s["batches"];
        ASSERT_EQ(py::len(batches[0]), 10u);
        ASSERT_EQ(py::len(batches[1]), 5u);
        auto items = [&](int b, int i) { return py::list(py::list(batches[b])[i]); };
        auto check = [&](py::list got, std::vector<std::pair<std::string, py::object>> want) {
            ASSERT_EQ(py::len(got), want.size());
            for (std::size_t k = 0; k < want.size(); ++k) {
                py::tuple kv = got[k];
                EXPECT_EQ(kv[0].cast<std::string>(), want[k].first);
                EXPECT_TRUE(py::object(kv[1]).equal(want[k].second)) << want[k].first << " = " << py::repr(kv[1]).cast<std::string>();
            }
        };
        check(items(0, 0), {{"type", py::str("connection_opened")}, {"conn_no", py::int_(1)}, {"conversation_id", py::str("conv-1")}});
        check(items(0, 1), {{"type", py::str("data")}, {"conn_no", py::int_(1)}, {"conversation_id", py::str("conv-1")}, {"payload", py::bytes("p0")}});
        check(items(1, 3), {{"type", py::str("data")}, {"conn_no", py::int_(2)}, {"conversation_id", py::str("conv-1")}, {"payload", py::bytes(std::string("\0\xff", 2))}});
        check(items(1, 4), {{"type", py::str("connection_closed")}, {"conn_no", py::int_(1)}, {"conversation_id", py::str("conv-1")}, {"reason", py::int_(10)}});
        EXPECT_TRUE(py::isinstance<py::bytes>(py::tuple(items(0, 1)[3])[1]));
    }
    // A lone event goes at once, alone.
    tx.try_send(data(7, "x"));
    ASSERT_TRUE(wait_until([&] { return s.len("batches") == 3; }));
    {
        python::GilGuard gil;
        EXPECT_EQ(py::len(py::list(s["batches"])[2]), 1u);
    }
    tx.reset();
    EXPECT_TRUE(wait_until([&] {
        return capture().has(log::Level::Debug,
                             "Python handler task completed (conversation_id: conv-1, total_messages: 16, total_batches: 3)");
    }));
    // The task let go of the callable when it ended.
    EXPECT_TRUE(eventually_under_gil([&] { return s["ref"]().is_none(); }));
}

TEST_F(HandlerTaskPython, FailuresCostTheirBatchOnly) {
    struct Case {
        const char* conversation_id;
        const char* error;  // logged by the task
        const char* warning;  // logged for a raising callback, or nullptr
        std::size_t calls_after_two_batches;
    };
    const Case cases[] = {
        {"conv-r", "Error delivering batch to Python handler (conversation_id: conv-r): Handler callback failed: ValueError: boom",
         "Python handler callback error (conversation_id: conv-r): ValueError: boom", 2},
        // An event that cannot become a dict: no call at all for its batch.
        {"conv-\xff", "Error delivering batch to Python handler (conversation_id: conv-\xff): UnicodeDecodeError: ", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = python::make_handler_event_queue();
        Scope s(R"(
calls = []
def cb(events):
    calls.append(len(events))
    if len(calls) == 1:
        raise ValueError('boom')
)");
        {
            python::GilGuard gil;
            python::spawn_handler_task(core::get_runtime(), c.conversation_id, std::move(rx), s["cb"]);
        }
        tx.try_send(opened(1));
        ASSERT_TRUE(wait_until([&] { return capture().has_prefix(log::Level::Error, c.error); })) << c.error;
        if (c.warning) {
            EXPECT_TRUE(capture().has(log::Level::Warn, c.warning));
        }
        tx.try_send(data(1, "next"));
        if (c.calls_after_two_batches) {
            EXPECT_TRUE(wait_until([&] { return s.len("calls") == c.calls_after_two_batches; }));
        } else {
            std::string done = std::string("Python handler task completed (conversation_id: ") + c.conversation_id +
                               ", total_messages: 2, total_batches: 2)";
            tx.reset();
            ASSERT_TRUE(wait_until([&] { return capture().has(log::Level::Debug, done); }));
            EXPECT_EQ(s.len("calls"), 0u);
        }
        tx.reset();
    }
}

TEST_F(HandlerTaskPython, OutboundSlotKeepsTheFirstSender) {
    python::OutboundSenderSlot slot;
    auto msg = [](std::uint32_t n) { return HandlerOutboundMessage{"c", n, Bytes::copy_from(std::string("d"))}; };
    EXPECT_EQ(slot.try_queue(msg(0)).message(), "Outbound sender not initialized");

    auto [tx1, rx1] = core::make_queue<HandlerOutboundMessage>(OUTBOUND_QUEUE_CAPACITY);
    EXPECT_TRUE(slot.offer(std::move(tx1)));
    for (std::uint32_t i = 0; i < OUTBOUND_QUEUE_CAPACITY; ++i) ASSERT_TRUE(slot.try_queue(msg(i))) << i;
    EXPECT_EQ(slot.try_queue(msg(1000)).message(), "Outbound queue full");
    HandlerOutboundMessage first;
    ASSERT_EQ(rx1.try_recv(first), core::PollState::Item);
    EXPECT_EQ(first.conn_no, 0u);  // first in, first out
    first = HandlerOutboundMessage{};  // handled: its place in the conversation's queue is given back
    EXPECT_TRUE(slot.try_queue(msg(1001)));

    // A later offer is dropped at once, which ends its queue.
    auto [tx2, rx2] = core::make_queue<HandlerOutboundMessage>(OUTBOUND_QUEUE_CAPACITY);
    EXPECT_FALSE(slot.offer(std::move(tx2)));
    HandlerOutboundMessage none;
    EXPECT_EQ(rx2.try_recv(none), core::PollState::Closed);

    // Once the receiving side is gone, sends fail until a new queue is
    // offered, which then takes the closed one's place.
    rx1.close();
    EXPECT_EQ(slot.try_queue(msg(1)).message(), "Outbound channel closed");
    auto [tx3, rx3] = core::make_queue<HandlerOutboundMessage>(OUTBOUND_QUEUE_CAPACITY);
    EXPECT_TRUE(slot.offer(std::move(tx3)));
    EXPECT_TRUE(slot.try_queue(msg(7)));
    HandlerOutboundMessage got;
    ASSERT_EQ(rx3.try_recv(got), core::PollState::Item);
    EXPECT_EQ(got.conn_no, 7u);
    auto [tx4, rx4] = core::make_queue<HandlerOutboundMessage>(OUTBOUND_QUEUE_CAPACITY);
    EXPECT_FALSE(slot.offer(std::move(tx4)));  // the new queue is open
}

// One conversation's data channel stops draining (its far end does not
// read): only that conversation's sends wait, and only it is refused once
// its own places are taken; another conversation's sends are taken and
// arrive meanwhile.
TEST_F(HandlerTaskPython, AStalledConversationHoldsUpOnlyItsOwnSends) {
    python::OutboundSenderSlot slot;
    auto rt = std::make_shared<core::Runtime>(2);
    auto stalled = std::make_shared<test::StackLikePipe>();
    auto [mine_b, far_b] = MemoryPipe::make_pair(rt->executor(), "conv-b");
    struct Far {
        std::mutex m;
        ReceiveBuffer buf;
        std::vector<std::string> payloads;
    };
    auto fb = std::make_shared<Far>();
    far_b->on_message([f = fb](Bytes msg) {
        std::lock_guard lock(f->m);
        f->buf.append(msg);
        while (auto r = try_parse_frame(f->buf)) {
            if (!r.value()) break;
            f->payloads.push_back(r.value()->payload.to_string());
        }
    });
    auto arrived = [&] {
        std::lock_guard lock(fb->m);
        return fb->payloads.size();
    };
    OutboundLookup lookup = [stalled, b = mine_b](const std::string& conv) -> OutboundRoute {
        if (conv == "conv-a") return {true, stalled};
        if (conv == "conv-b") return {true, b};
        return {false, nullptr};
    };
    python::start_outbound_sender(rt, "conv-a", lookup, slot);

    // Past the high-water mark conv-a's sends wait for room that never comes.
    const std::string chunk(16384, 'a');
    Status refused;
    for (std::size_t i = 0; i < 4 * OUTBOUND_QUEUE_CAPACITY && refused.ok(); ++i)
        refused = slot.try_queue({"conv-a", 1, Bytes::copy_from(chunk)});
    EXPECT_EQ(refused.message(), "Outbound queue full");
    ASSERT_TRUE(wait_until([&] { return stalled->waited_on(); }, 10s));

    constexpr std::size_t kOther = 50;
    for (std::size_t i = 0; i < kOther; ++i)
        ASSERT_TRUE(slot.try_queue({"conv-b", 2, Bytes::copy_from("b" + std::to_string(i))})) << i;
    EXPECT_TRUE(wait_until([&] { return arrived() == kOther; }, 10s)) << arrived() << " of " << kOther;
    {
        std::lock_guard lock(fb->m);
        for (std::size_t i = 0; i < fb->payloads.size(); ++i) EXPECT_EQ(fb->payloads[i], "b" + std::to_string(i));
    }
    // conv-a goes on once its channel drains.
    const auto before = stalled->delivered();
    stalled->drain();
    EXPECT_TRUE(wait_until([&] { return stalled->delivered() > before; }, 10s));
    ASSERT_TRUE(rt->shutdown(5000ms));
}

// Once the runtime the outbound task ran on is shut down and gone, every
// send reports the queue closed until the next outbound sender starts on a
// new runtime and serves the sends again.
TEST_F(HandlerTaskPython, OutboundQueueRecoversAfterRuntimeShutdown) {
    python::OutboundSenderSlot slot;
    auto rt = std::make_shared<core::Runtime>(2);
    OutboundLookup nowhere = [](const std::string&) { return OutboundRoute{}; };
    python::start_outbound_sender(rt, "conv-s", nowhere, slot);
    ASSERT_TRUE(slot.try_queue({"conv-s", 1, Bytes::copy_from(std::string("x"))}));
    EXPECT_TRUE(wait_until([&] {
        return capture().has(log::Level::Warn, "Outbound sender: No tube found for conversation ID: conv-s (message dropped)");
    }));
    ASSERT_TRUE(rt->shutdown(5000ms));
    rt.reset();
    EXPECT_EQ(slot.try_queue({"conv-s", 1, Bytes::copy_from(std::string("x"))}).message(), "Outbound channel closed");
    // The task ended with the runtime, without its completion record.
    EXPECT_FALSE(capture().has_prefix(log::Level::Debug, "Outbound sender task completed (conversation_id: conv-s"));

    auto rt2 = std::make_shared<core::Runtime>(2);
    python::start_outbound_sender(rt2, "conv-t", nowhere, slot);
    ASSERT_TRUE(slot.try_queue({"conv-u", 1, Bytes::copy_from(std::string("y"))}));
    EXPECT_TRUE(wait_until([&] {
        return capture().has(log::Level::Warn, "Outbound sender: No tube found for conversation ID: conv-u (message dropped)");
    }));
    ASSERT_TRUE(rt2->shutdown(5000ms));
}

// A handler callback that answers each data event through send_handler_data,
// from inside the callback on the runtime worker; a second conversation's
// outbound task gets no sender and ends, while its data still flows through
// the first queue.
TEST_F(HandlerTaskPython, CallbackSendsBackThroughTheProcessOutboundQueue) {
    if (python::outbound_sender().is_set()) GTEST_SKIP() << "the process slot was filled by an earlier run";
    auto rt = core::get_runtime();
    struct Far {
        std::mutex m;
        ReceiveBuffer buf;
        std::vector<std::pair<std::uint32_t, std::string>> frames;
    };
    auto [mine_a, far_a] = MemoryPipe::make_pair(rt->executor(), "conv-a");
    auto [mine_b, far_b] = MemoryPipe::make_pair(rt->executor(), "conv-b");
    auto fa = std::make_shared<Far>(), fb = std::make_shared<Far>();
    for (auto& [pipe, far] : {std::pair{far_a, fa}, std::pair{far_b, fb}}) {
        pipe->on_message([f = far](Bytes msg) {
            std::lock_guard lock(f->m);
            f->buf.append(msg);
            while (auto r = try_parse_frame(f->buf)) {
                if (!r.value()) break;
                f->frames.emplace_back(r.value()->conn_no, r.value()->payload.to_string());
            }
        });
    }
    OutboundLookup lookup = [a = mine_a, b = mine_b](const std::string& conv) -> OutboundRoute {
        if (conv == "conv-a") return {true, a};
        if (conv == "conv-b") return {true, b};
        return {false, nullptr};
    };
    auto frames = [](const std::shared_ptr<Far>& f) {
        std::lock_guard lock(f->m);
        return f->frames;
    };
    {
        python::GilGuard gil;
        python::start_outbound_sender(rt, "conv-a", lookup);
        python::start_outbound_sender(rt, "conv-b", lookup);
    }
    EXPECT_TRUE(wait_until([&] {
        return capture().has(log::Level::Debug,
                             "Outbound sender task completed (conversation_id: conv-b, total_messages: 0, total_bytes: 0)");
    }));

    Scope s(R"(
sent = []
def cb(events):
    for e in events:
        if e['type'] == 'data':
            send(e['conversation_id'], e['conn_no'], e['payload'].upper())
            sent.append(e['conn_no'])
)");
    std::vector<std::pair<HandlerEventTx, std::string>> senders;
    {
        python::GilGuard gil;
        (*s.d)["send"] = py::cpp_function([](const std::string& conv, std::uint32_t n, const py::bytes& d) {
            python::send_handler_data(conv, n, d);
        });
        for (const char* conv : {"conv-a", "conv-b"}) {
            auto [tx, rx] = python::make_handler_event_queue();
            python::spawn_handler_task(rt, conv, std::move(rx), s["cb"]);
            senders.emplace_back(std::move(tx), conv);
        }
    }
    senders[0].first.try_send(data(3, "hello"));
    senders[1].first.try_send(data(4, "there"));
    senders[0].first.try_send(data(5, "again"));
    ASSERT_TRUE(wait_until([&] { return frames(fa).size() == 2 && frames(fb).size() == 1; }));
    EXPECT_EQ(frames(fa), (std::vector<std::pair<std::uint32_t, std::string>>{{3, "HELLO"}, {5, "AGAIN"}}));
    EXPECT_EQ(frames(fb), (std::vector<std::pair<std::uint32_t, std::string>>{{4, "THERE"}}));
    EXPECT_TRUE(capture().has(log::Level::Debug, "Outbound sender: Sent 5 bytes (conversation_id: conv-a, conn_no: 3)"));

    // Unknown conversations are dropped by the task, not refused to the host.
    {
        python::GilGuard gil;
        python::send_handler_data("nowhere", 1, py::bytes("x"));
    }
    EXPECT_TRUE(wait_until([&] {
        return capture().has(log::Level::Warn, "Outbound sender: No tube found for conversation ID: nowhere (message dropped)");
    }));
    senders.clear();
}
