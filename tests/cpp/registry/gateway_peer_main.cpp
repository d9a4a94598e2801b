// The gateway end of a tunnel in a process of its own, signalled over its
// standard input and output: "OFFER <base64 offer> <backend port>" in,
// "ANSWER <base64 answer>" out (gathered ICE, so the SDP carries the
// candidates), then "GONE" once the registry has dropped the tube (its far
// end closed it), or "ERROR <text>". Exits when its input closes.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "core/block_on.hpp"
#include "registry/tube_registry.hpp"
#include "webrtc/stack/factory.hpp"

namespace {

using namespace nqw;


int run() {
    std::string word, offer;
    int port = 0;
    if (!(std::cin >> word >> offer >> port) || word != "OFFER") {
        std::cout << "ERROR expected OFFER <sdp> <port>" << std::endl;
        return 2;
    }
    registry::CreateTubeRequest g;
    g.conversation_id = "conv-process";
    g.settings = {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", port}};
    g.trickle_ice = false;
    g.callback_token = "token-process";
    g.client_version = "test-1.0";
    g.qzv_config = "TEST_MODE_QZV_CONFIG";
    g.initial_offer_sdp = offer;
    g.signal_sender = [](SignalMessage) { return true; };
    auto& reg = registry::TubeRegistry::instance();
    auto made = core::block_on(core::get_runtime(), reg.create_tube_via_actor(g));
    if (!made.ok()) {
        std::cout << "ERROR " << made.message() << std::endl;
        return 1;
    }
    const auto tube_id = made.value().at("tube_id");
    std::cout << "ANSWER " << made.value().at("answer") << std::endl;
    // Bounded: the parent's test gives up long before.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool reported = false;
    while (std::chrono::steady_clock::now() < end) {
        if (!reported && !reg.get_tube_by_id(tube_id)) {
            std::cout << "GONE" << std::endl;
            reported = true;
        }
        pollfd pfd{0, POLLIN, 0};
        if (poll(&pfd, 1, 20) > 0) {
            char c;
            if (::read(0, &c, 1) <= 0) break;  // the parent is done
        }
    }
    if (auto t = reg.get_tube_by_id(tube_id))
        (void)core::block_on(core::get_runtime(), reg.close_tube_via_actor(tube_id, std::nullopt));
    return 0;
}

}  // namespace

int main() {
    const int rc = run();
    nqw::core::shutdown_runtime_sync();
    nqw::webrtc::stack::drain_thread_pool();
    return rc;
}
