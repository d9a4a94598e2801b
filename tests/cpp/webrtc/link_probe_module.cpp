// A test-only Python module built exactly like the extension module (same
// link-compatibility objects, same version script) that runs a real data
// channel over loopback, so importing it proves the stack links and runs
// inside a shared object.
#include <pybind11/pybind11.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/asio_frame_warning.hpp"
#include "webrtc/stack/data_channel.hpp"
#include "webrtc/stack/factory.hpp"
#include "webrtc/stack/peer_connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

NQW_ASIO_FRAME_WARNING_OFF

namespace py = pybind11;
using namespace nqw::webrtc::stack;

namespace {

asio::awaitable<std::string> roundtrip(std::string text) {
    auto fa = Factory::create(), fb = Factory::create();
    auto a = fa->create_peer_connection_sync({}).value();
    auto b = fb->create_peer_connection_sync({}).value();
    auto got = std::make_shared<std::promise<std::string>>();
    b->on_data_channel([got](std::shared_ptr<DataChannel> ch) {
        ch->on_message([got, ch](nqw::Bytes m, bool) {
            try { got->set_value(m.to_string()); } catch (...) {}
        });
    });
    auto dc = a->create_data_channel("probe").value();
    auto offer = (co_await a->create_offer()).value();
    (void)co_await a->set_local_description(SdpType::Offer, offer);
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && a->ice_gathering_state() != IceGatheringState::Complete; ++i) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
    }
    (void)co_await b->set_remote_description(SdpType::Offer, a->local_description()->sdp);
    auto answer = (co_await b->create_answer()).value();
    (void)co_await b->set_local_description(SdpType::Answer, answer);
    for (int i = 0; i < 500 && b->ice_gathering_state() != IceGatheringState::Complete; ++i) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
    }
    (void)co_await a->set_remote_description(SdpType::Answer, b->local_description()->sdp);
    for (int i = 0; i < 1000 && dc->ready_state() != DataState::Open; ++i) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
    }
    (void)co_await dc->send(nqw::Bytes::copy_from(text));
    auto f = got->get_future();
    for (int i = 0; i < 1000 && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
    }
    co_return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? f.get() : std::string();
}

std::string run(std::string text) {
    py::gil_scoped_release nogil;
    asio::io_context io;
    std::string out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await roundtrip(text); }, asio::detached);
    io.run();
    drain_thread_pool();
    return out;
}

}  // namespace

PYBIND11_MODULE(nqw_webrtc_link_probe, m) {
    m.def("loopback_roundtrip", &run, py::arg("text"), "Sends text over a loopback data channel and returns what arrived.");
}

NQW_ASIO_FRAME_WARNING_RESTORE
