#pragma once
// Two peer connections joined over loopback with one open data channel, each
// end held in a WebRTCDataChannel.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "tube/webrtc_data_channel.hpp"
#include "webrtc/stack/data_channel.hpp"
#include "webrtc/stack/factory.hpp"
#include "webrtc/stack/peer_connection.hpp"
#include "webrtc/test_support.hpp"

namespace nqw::tube::test {

namespace stack = nqw::webrtc::stack;

class LoopbackPair {
public:
    // Opens the pair; check ok() afterwards.
    void open(const std::string& label = "data") {
        a_ = fa_->create_peer_connection_sync({}).value();
        b_ = fb_->create_peer_connection_sync({}).value();
        b_->on_data_channel([this](std::shared_ptr<stack::DataChannel> ch) {
            std::lock_guard lk(mu_);
            dcb_ = std::move(ch);
        });
        dca_ = a_->create_data_channel(label).value();
        io_.run(negotiate());
        ok_ = webrtc::test::wait_until([&] { return remote() && dca_->ready_state() == stack::DataState::Open &&
                                                    remote()->ready_state() == stack::DataState::Open; });
        if (ok_) {
            wa = WebRTCDataChannel::make(dca_);
            wb = WebRTCDataChannel::make(remote());
        }
    }
    ~LoopbackPair() {
        for (auto& w : {wa, wb})
            if (w) {
                w->on_message(nullptr);
                w->on_open(nullptr);
                w->on_close(nullptr);
                w->on_error(nullptr);
                w->on_buffered_amount_change(nullptr);
            }
        for (auto& pc : {a_, b_})
            if (pc) {
                pc->clear_handlers();
                try {
                    io_.run(pc->close(), std::chrono::seconds(10));
                } catch (...) {
                }
            }
        wa.reset();
        wb.reset();
        dca_.reset();
        dcb_.reset();
    }
    bool ok() const { return ok_; }
    webrtc::test::IoThread& io() { return io_; }
    std::shared_ptr<stack::DataChannel> remote() {
        std::lock_guard lk(mu_);
        return dcb_;
    }

    std::shared_ptr<WebRTCDataChannel> wa, wb;  // a's end, b's end

private:
    // Candidates travel in the SDP: offer and answer are read after gathering.
    static asio::awaitable<std::string> after_gathering(std::shared_ptr<stack::PeerConnection> pc) {
        for (int i = 0; i < 1000 && pc->ice_gathering_state() != stack::IceGatheringState::Complete; ++i)
            co_await webrtc::test::sleep_for(std::chrono::milliseconds(10));
        co_return pc->local_description()->sdp;
    }
    asio::awaitable<void> negotiate() {
        auto offer = co_await a_->create_offer();
        EXPECT_TRUE(offer.ok());
        auto st = co_await a_->set_local_description(stack::SdpType::Offer, offer.value());
        EXPECT_TRUE(st.ok());
        std::string offer_text = co_await after_gathering(a_);
        st = co_await b_->set_remote_description(stack::SdpType::Offer, offer_text);
        EXPECT_TRUE(st.ok()) << st.error().to_string();
        auto answer = co_await b_->create_answer();
        EXPECT_TRUE(answer.ok());
        st = co_await b_->set_local_description(stack::SdpType::Answer, answer.value());
        EXPECT_TRUE(st.ok());
        std::string answer_text = co_await after_gathering(b_);
        st = co_await a_->set_remote_description(stack::SdpType::Answer, answer_text);
        EXPECT_TRUE(st.ok()) << st.error().to_string();
    }

    webrtc::test::IoThread io_;
    std::shared_ptr<stack::Factory> fa_ = stack::Factory::create();
    std::shared_ptr<stack::Factory> fb_ = stack::Factory::create();
    std::shared_ptr<stack::PeerConnection> a_, b_;
    std::shared_ptr<stack::DataChannel> dca_;
    std::mutex mu_;
    std::shared_ptr<stack::DataChannel> dcb_;
    bool ok_ = false;
};

}  // namespace nqw::tube::test
