#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "core/logger.hpp"
#include "core/queue.hpp"
#include "python/signal_handler.hpp"
#include "python/utils.hpp"
#include "embedded_python.hpp"

namespace py = pybind11;
using namespace nqw;
using namespace std::chrono_literals;
using test::capture;

namespace {

class PythonLayer : public test::EmbeddedPython {
protected:
    static py::object eval(const char* expr) {
        py::dict scope;
        py::exec("import math", scope);
        return py::eval(expr, scope);
    }
};

}  // namespace

TEST_F(PythonLayer, ConversionTable) {
    struct Case {
        const char* expr;
        const char* json;
    };
    const Case cases[] = {
        {"{'a': True, 'b': 1}", R"({"a":true,"b":1})"},
        {"2**63", "9223372036854775808"},
        {"-2**63", "-9223372036854775808"},
        {"2**64 - 1", "18446744073709551615"},
        {"5.0", "5.0"},
        {"None", "null"},
        {"{'b': 1, 'a': 2}", R"({"a":2,"b":1})"},
        {"[[{'x': [1, 'y']}], []]", R"([[{"x":[1,"y"]}],[]])"},
        {"'h\\u00e9'", "\"h\u00e9\""},
        {"{}", "{}"},
        {"-7", "-7"},
        {"False", "false"},
    };
    for (const auto& c : cases) {
        python::GilGuard gil;
        auto j = python::py_any_to_json_value(eval(c.expr));
        EXPECT_EQ(j.dump(), c.json) << c.expr;
    }
    python::GilGuard gil;
    EXPECT_TRUE(python::py_any_to_json_value(eval("2**63")).is_number_unsigned());
    EXPECT_TRUE(python::py_any_to_json_value(eval("-2**63")).is_number_integer());
    EXPECT_TRUE(python::py_any_to_json_value(eval("5.0")).is_number_float());
    EXPECT_TRUE(python::py_any_to_json_value(eval("-2**63 - 1")).is_number_float());
    EXPECT_TRUE(python::py_any_to_json_value(eval("2**64")).is_number_float());
    EXPECT_TRUE(python::py_any_to_json_value(eval("True")).is_boolean());
}

TEST_F(PythonLayer, ConversionErrors) {
    struct Case {
        const char* expr;
        const char* python_error;  // Python exception kept as is, or nullptr
        const char* runtime_error;  // this layer's RuntimeError text prefix
    };
    const Case cases[] = {
        {"10**400", "OverflowError", nullptr},
        {"float('inf')", nullptr, "Failed to convert float to JSON number: inf"},
        {"float('nan')", nullptr, "Failed to convert float to JSON number: nan"},
        {"{1: 'x'}", nullptr, "Dict key is not a string: TypeError: "},
        {"{'\\ud800': 1}", nullptr, "Dict key is not a string: UnicodeEncodeError: "},
        {"'\\ud800'", "UnicodeEncodeError", nullptr},
        {"[float('inf')]", nullptr, "Failed to convert float to JSON number: inf"},
    };
    for (const auto& c : cases) {
        python::GilGuard gil;
        py::object v = eval(c.expr);
        try {
            python::py_any_to_json_value(v);
            ADD_FAILURE() << c.expr << " converted";
        } catch (py::error_already_set& e) {
            ASSERT_TRUE(c.python_error) << c.expr << ": " << e.what();
            EXPECT_EQ(python::python_error_text(e).rfind(c.python_error, 0), 0u) << e.what();
        } catch (const std::runtime_error& e) {
            ASSERT_TRUE(c.runtime_error) << c.expr << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.runtime_error, 0), 0u) << e.what();
        }
    }
}

TEST_F(PythonLayer, SelfContainingAndDeepValuesRaiseInsteadOfCrashing) {
    python::GilGuard gil;
    py::dict scope;
    py::exec(R"(
a = []; a.append(a)
d = {}; d['self'] = d
inner = {'k': []}; outer = [inner, inner]   # shared, not a cycle
deep = []
cur = deep
for _ in range(100000):
    nxt = []
    cur.append(nxt)
    cur = nxt
)",
             scope);
    for (const char* name : {"a", "d", "deep"}) {
        try {
            python::py_any_to_json_value(scope[name]);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            SUCCEED() << e.what();
        }
    }
    EXPECT_EQ(python::py_any_to_json_value(scope["outer"]).dump(), R"([{"k":[]},{"k":[]}])");
}

TEST_F(PythonLayer, FallbackConvertsWithStrAndLogsTypeOnly) {
    python::GilGuard gil;
    EXPECT_EQ(python::py_any_to_json_value(eval("(1, 2)")).get<std::string>(), "(1, 2)");
    EXPECT_EQ(python::py_any_to_json_value(eval("b'hunter2-secret'")).get<std::string>(),
              "b'hunter2-secret'");
    auto warns = capture().warnings();
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0],
              "py_any_to_json_value: Unhandled Python type 'tuple', falling back to string "
              "conversion");
    EXPECT_EQ(warns[1].find("hunter2"), std::string::npos);
    EXPECT_NE(warns[1].find("'bytes'"), std::string::npos);
}

TEST_F(PythonLayer, SettingsFromDictOnly) {
    python::GilGuard gil;
    auto s = python::py_dict_to_settings(eval("{'conversationType': 'ssh', 'n': [1]}"));
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s.at("conversationType"), "ssh");
    EXPECT_TRUE(python::py_dict_to_settings(eval("{}")).empty());
    for (const char* bad : {"[1]", "None", "'x'"}) {
        try {
            python::py_dict_to_settings(eval(bad));
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Settings parameter must be a dictionary.");
        }
    }
    // dict subclasses are dictionaries too
    py::dict scope;
    py::exec("class D(dict): pass\nv = D(a=1)", scope);
    EXPECT_EQ(python::py_dict_to_settings(scope["v"]).at("a"), 1);
}

TEST_F(PythonLayer, BlockOnRuntimeReleasesTheInterpreterLock) {
    python::GilGuard gil;
    py::dict scope;
    py::exec(R"(
import threading, time
ticks = [0]
stop = [False]
def spin():
    while not stop[0]:
        ticks[0] += 1
        time.sleep(0.001)
t = threading.Thread(target=spin)
t.start()
)",
             scope);
    auto slow = []() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return 5;
    };
    py::list ticks = scope["ticks"];
    int before = ticks[0].cast<int>();
    EXPECT_EQ(python::block_on_runtime(core::get_runtime(), slow()), 5);
    int after = ticks[0].cast<int>();
    py::exec("stop[0] = True\nt.join()", scope);
    EXPECT_GT(after - before, 10);
}

namespace {
asio::awaitable<int> timed_value(int ms, std::shared_ptr<std::atomic<bool>> done) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
    if (done) *done = true;
    co_return 9;
}

// What a host callback does on a worker: holds the interpreter lock and calls
// back in. Plain functions, so no lock guard lives in a coroutine frame.
std::string callback_safe_call(int ms, std::shared_ptr<std::atomic<bool>> done) {
    python::GilGuard gil;
    try {
        return std::to_string(python::safe_python_async_execute(timed_value(ms, done)));
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string plain_bridge_call() {
    python::GilGuard gil;
    try {
        python::block_on_runtime(core::get_runtime(), timed_value(1, nullptr));
    } catch (const core::BlockInsideRuntime&) {
        return "refused";
    }
    return "ran";
}

template <class F>
asio::awaitable<std::string> on_worker(F f) {
    co_return f();
}
}  // namespace

TEST_F(PythonLayer, CallbackSafeBridgeFromAWorkerThread) {
    auto rt = core::get_runtime();
    ASSERT_GE(rt->worker_count(), 2u);
    EXPECT_EQ(core::block_on(rt, on_worker([] { return callback_safe_call(50, nullptr); })), "9");
    EXPECT_EQ(core::block_on(rt, on_worker(plain_bridge_call)), "refused");
    // From an ordinary thread the same bridge waits as long as the work takes.
    EXPECT_EQ(callback_safe_call(50, nullptr), "9");
}

TEST_F(PythonLayer, CallbackSafeBridgeTimesOutAfterTenSeconds) {
    auto rt = core::get_runtime();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::string outcome =
        core::block_on(rt, on_worker([&] { return callback_safe_call(10500, finished); }));
    EXPECT_EQ(outcome, "Async task timed out after 10s - possible deadlock in callback context");
    for (int i = 0; i < 300 && !*finished; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(*finished);  // the work was not cancelled
    bool warned = false;
    for (auto& w : capture().warnings())
        warned |= w.rfind("safe_python_async_execute: TIMEOUT after 10s", 0) == 0;
    EXPECT_TRUE(warned);
}

namespace {
SignalMessage signal(std::string kind, std::string data) {
    return SignalMessage{"tube-1", std::move(kind), std::move(data), "conv-1", "sig", "", false};
}
}  // namespace

namespace {
// Waits, without holding the interpreter lock, until `pred` (run under it) holds.
template <class F>
bool wait_under_gil(F pred) {
    for (int i = 0; i < 1000; ++i) {
        {
            python::GilGuard gil;
            if (pred()) return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}
}  // namespace

TEST_F(PythonLayer, SignalsReachTheCallbackInOrder) {
    auto [tx, rx] = core::make_queue<SignalMessage>();
    for (int i = 0; i < 5; ++i) tx.send(signal("icecandidate", std::to_string(i)));
    auto scope = std::make_unique<py::object>();
    {
        python::GilGuard gil;
        *scope = py::dict();
        py::exec("got = []\ndef cb(d):\n    got.append(dict(d))\n", *scope);
        python::spawn_signal_handler_task(core::get_runtime(), "tube-1", std::move(rx),
                                          (*scope)["cb"]);
    }
    tx.reset();  // the queue ends once drained
    EXPECT_TRUE(wait_under_gil([&] { return py::len((*scope)["got"]) == 5; }));
    python::GilGuard gil;
    py::list got = (*scope)["got"];
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        py::dict d = got[i];
        EXPECT_EQ(d["data"].cast<std::string>(), std::to_string(i));
        EXPECT_EQ(py::list(d.attr("keys")()).cast<std::vector<std::string>>(),
                  (std::vector<std::string>{"tube_id", "kind", "data", "conversation_id",
                                            "signal_id"}));
        EXPECT_EQ(d["tube_id"].cast<std::string>(), "tube-1");
        EXPECT_EQ(d["conversation_id"].cast<std::string>(), "conv-1");
    }
    got = py::list();
    scope.reset();
}

TEST_F(PythonLayer, SignalCallbackErrorsAreLoggedExceptQuietKeyErrors) {
    struct Case {
        const char* kind;
        const char* raise;
        bool warned;
    };
    const Case cases[] = {
        {"channel_closed", "KeyError('x')", false},
        {"disconnect", "KeyError('x')", false},
        {"icecandidate", "KeyError('x')", true},
        {"disconnect", "ValueError('bad')", true},
        {"channel_closed_x", "KeyError('x')", true},
    };
    for (const auto& c : cases) {
        capture().clear();
        auto [tx, rx] = core::make_queue<SignalMessage>();
        tx.send(signal(c.kind, "d"));
        tx.send(signal("after", "d"));
        auto scope = std::make_unique<py::object>();
        {
            python::GilGuard gil;
            *scope = py::dict();
            py::exec(std::string("calls = []\ndef cb(d):\n    calls.append(d['kind'])\n"
                                 "    if d['kind'] != 'after':\n        raise ") +
                         c.raise + "\n",
                     *scope);
            python::spawn_signal_handler_task(core::get_runtime(), "tube-1", std::move(rx),
                                              (*scope)["cb"]);
        }
        tx.reset();
        bool both = wait_under_gil([&] { return py::len((*scope)["calls"]) == 2; });
        std::this_thread::sleep_for(20ms);
        auto warns = capture().warnings();
        bool callback_warn = false;
        for (auto& w : warns)
            callback_warn |= w.rfind(std::string("Error in Python signal kind:") + c.kind +
                                         " callback for tube tube-1: ",
                                     0) == 0;
        EXPECT_EQ(callback_warn, c.warned) << c.kind << " " << c.raise;
        EXPECT_TRUE(both) << "delivery goes on after a failing callback";
        python::GilGuard gil;
        scope.reset();
    }
}

TEST_F(PythonLayer, SignalQueueClosedBeforeAnySignalWarns) {
    auto [tx, rx] = core::make_queue<SignalMessage>();
    tx.reset();
    {
        python::GilGuard gil;
        py::dict scope;
        py::exec("def cb(d):\n    pass\n", scope);
        python::spawn_signal_handler_task(core::get_runtime(), "tube-9", std::move(rx),
                                          scope["cb"]);
    }
    const std::string want =
        "Signal handler task FOR TUBE tube-9 IS TERMINATING (processed 0 signals) because MPSC "
        "channel receive loop ended.";
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        for (auto& w : capture().warnings()) seen |= w == want;
        if (!seen) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(seen);
}
