/*
 * Wraps one stack data channel: the public methods carry calls to the signaling thread, where Impl
 * sends and receives the stack's callbacks. Outgoing messages pass through send_here(), whether
 * awaited or posted, and its result goes back to the awaiting caller or to the error handler.
 * Incoming messages go to the installed handler, or wait in a queue that on_message() drains.
 * Buffered amounts are cached after each send and report, so they can be read without a thread
 * hop.
 */
#include "webrtc/stack/data_channel.hpp"

#include "api/dtls_transport_interface.h"
#include "api/ice_transport_interface.h"
#include "api/sctp_transport_interface.h"
#include "fmt/format.h"
#include "webrtc/stack/internal.hpp"
#include "webrtc/stack/sctp_path_watch.hpp"
#include "webrtc/stack/tuning.hpp"

namespace nqw::webrtc::stack {
namespace {

// The stack closes a channel whose send buffer would pass this.
constexpr std::uint64_t kStackMaxBufferedAmount = 16ull * 1024 * 1024;

DataState from_webrtc(::webrtc::DataChannelInterface::DataState s) {
    using S = ::webrtc::DataChannelInterface::DataState;
    switch (s) {
        case S::kConnecting: return DataState::Connecting;
        case S::kOpen: return DataState::Open;
        case S::kClosing: return DataState::Closing;
        case S::kClosed: return DataState::Closed;
    }
    return DataState::Closed;
}

// Received bytes stay in the stack's buffer; the view only shares it.
Bytes to_bytes(const rtc::CopyOnWriteBuffer& buf) {
    if (buf.size() == 0) return {};
    // Copying the buffer object shares its storage, and cdata() reads it without forcing a private
    // copy. The aliasing pointer below counts references on the holder while pointing at the
    // bytes, so the storage lives as long as a view does.
    auto holder = std::make_shared<rtc::CopyOnWriteBuffer>(buf);
    const std::uint8_t* p = holder->cdata();
    std::shared_ptr<const std::uint8_t[]> owner(holder, p);
    return Bytes(std::move(owner), p, holder->size());
}

}  // namespace

// The association is found through the ICE transport beneath it; the SCTP,
// DTLS and ICE transports are read on the network thread only.
void PeerConnection::Impl::attach_sctp_path() {
    // Tested again inside the task, because another channel's open may have attached the path in
    // between. The task holds only a weak reference, so a queued one does not keep the connection
    // alive.
    if (!pc || !factory || sctp_path->attached()) return;
    rtc::Thread* network = factory->impl().network;
    network->PostTask([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->pc || self->sctp_path->attached()) return;
        auto sctp = self->pc->GetSctpTransport();  // on this thread: no hop
        auto dtls = sctp ? sctp->dtls_transport() : nullptr;
        auto ice = dtls ? dtls->ice_transport() : nullptr;
        if (ice) self->sctp_path->attach(find_sctp_path(ice->internal()));
        // The peer connection is released on its signaling thread, never here.
        if (self.use_count() == 1 && !self->signaling->IsCurrent())
            self->signaling->PostTask([last = std::move(self)] {});
    });
}

// Runs on the signaling thread. Size is tested before state, so an oversized message gives
// MessageTooLarge even on a channel that is not open.
StackStatus DataChannel::Impl::send_here(const Bytes& message, bool binary) {
    std::size_t limit = max_message_size->load();
    if (message.size() > limit)
        return StackError{ErrorKind::MessageTooLarge,
                          fmt::format("message of {} bytes exceeds the negotiated max-message-size of {} bytes",
                                      message.size(), limit)};
    auto state = dc->state();
    if (state != ::webrtc::DataChannelInterface::kOpen)
        return StackError{ErrorKind::InvalidState,
                          fmt::format("data channel is not open (state: {})", data_state_name(from_webrtc(state)))};
    // Refusing here keeps the channel open. With 16,000,000 bytes buffered, a message of 777,216
    // bytes lands exactly on the limit of 16,777,216 and is accepted; one byte more is refused.
    if (dc->buffered_amount() + message.size() > kStackMaxBufferedAmount)
        return StackError{ErrorKind::ResourceExhausted,
                          fmt::format("send buffer full ({} bytes buffered)", dc->buffered_amount())};
    in_send = true;
    bool ok = dc->Send(::webrtc::DataBuffer(rtc::CopyOnWriteBuffer(message.data(), message.size()), binary));
    in_send = false;
    std::uint64_t th = low_threshold.load();
    std::uint64_t now = dc->buffered_amount();
    buffered_cache.store(now);
    // Arms the low callback even when no report arrived while the buffer was high.
    if (now > th) above_threshold = true;
    if (change_pending) {
        // Cleared before reporting: a handler may call post_send(), which runs inline on this
        // thread, and that nested send would otherwise find the flag set and report again.
        change_pending = false;
        report_buffered();
    }
    if (!ok) {
        auto e = dc->error();
        std::string msg = e.ok() || !e.message() || !*e.message() ? "the stack refused the message" : e.message();
        return StackError{ErrorKind::OperationError, msg};
    }
    return {};
}

void DataChannel::Impl::report_buffered() {
    std::uint64_t amount = dc->buffered_amount();
    // Stored before the handlers run, so one that calls buffered_amount() sees the new value.
    buffered_cache.store(amount);
    buffered.call(amount);
    if (amount > low_threshold.load()) above_threshold = true;
    // Fires on the downward crossing only: with a threshold of 1000, reports of 5000, 1200, 1000
    // and 400 call it once, at 1000. The flag is cleared first, so a send made inside the handler
    // can arm it again.
    if (above_threshold && amount <= low_threshold.load()) {
        above_threshold = false;
        low.call();
    }
}

void DataChannel::Impl::OnStateChange() {
    auto s = dc->state();
    if (s == ::webrtc::DataChannelInterface::kOpen) {
        if (owner) owner->attach_sctp_path();
        open.call();
    } else if (s == ::webrtc::DataChannelInterface::kClosed && !close_reported) {
        // Set before the handlers run, so a repeated closed state reports nothing more. An error,
        // if there is one, is delivered ahead of the close.
        close_reported = true;
        auto e = dc->error();
        if (!e.ok()) error.call(std::string(e.message() ? e.message() : "data channel error"));
        closed.call();
    }
}

void DataChannel::Impl::OnMessage(const ::webrtc::DataBuffer& b) {
    Bytes bytes = to_bytes(b.data);
    // The bytes are not moved into the call, since they are still needed for the queue when no
    // handler takes them.
    if (!message.call(bytes, b.binary)) early.emplace_back(std::move(bytes), b.binary);
}

void DataChannel::Impl::OnBufferedAmountChange(uint64_t) {
    // Send() reports synchronously from inside itself; defer to its end.
    if (in_send) {
        // Several changes during one send collapse into a single report of the final amount.
        change_pending = true;
        return;
    }
    report_buffered();
}

std::shared_ptr<DataChannel> DataChannel::adopt(std::shared_ptr<Impl> impl) {
    std::shared_ptr<DataChannel> p(new DataChannel());
    p->impl_ = std::move(impl);
    return p;
}

DataChannel::~DataChannel() {
    if (!impl_) return;
    auto* t = impl_->signaling;
    // The task owns the Impl until the observer is unregistered, so the stack cannot call into a
    // freed one. The thread pointer is read beforehand because the capture empties impl_.
    t->PostTask([impl = std::move(impl_)]() mutable {
        impl->dc->UnregisterObserver();
        impl.reset();
    });
}

std::string DataChannel::label() const { return impl_->dc->label(); }
int DataChannel::id() const { return impl_->dc->id(); }
bool DataChannel::ordered() const { return impl_->dc->ordered(); }
DataState DataChannel::ready_state() const {
    return run_on(impl_->signaling, [&] { return from_webrtc(impl_->dc->state()); });
}
std::uint64_t DataChannel::buffered_amount() const { return impl_->buffered_cache.load(); }
std::size_t DataChannel::max_message_size() const { return impl_->max_message_size->load(); }
std::size_t DataChannel::path_window() const { return impl_->owner ? impl_->owner->sctp_path->bytes() : 0; }
std::size_t DataChannel::path_rate() const { return impl_->owner ? impl_->owner->sctp_path->delivery_rate() : 0; }

asio::awaitable<StackStatus> DataChannel::send(Bytes message, bool binary) {
    // The task holds its own reference, so the send completes even if the DataChannel is released
    // meanwhile.
    auto impl = impl_;
    return await_stack<StackStatus>([impl, message = std::move(message), binary](auto done) mutable {
        impl->signaling->PostTask([impl, message = std::move(message), binary, done]() mutable {
            // Resumed once the send's datagrams have left, so the runtime
            // thread it wakes does not hold them up.
            after_queued_datagrams([done, st = impl->send_here(message, binary)]() mutable { done(std::move(st)); });
        });
    });
}

void DataChannel::post_send(Bytes message, bool binary) {
    auto impl = impl_;
    auto work = [impl, message = std::move(message), binary]() {
        auto st = impl->send_here(message, binary);
        if (!st.ok()) impl->error.call(st.error().to_string());
    };
    // On the signaling thread the send, and any error handler, run before this returns, ahead of
    // sends still queued there.
    if (impl->signaling->IsCurrent())
        work();
    else
        impl->signaling->PostTask(std::move(work));
}

void DataChannel::close() {
    auto impl = impl_;
    // Posted even from the signaling thread, so sends queued earlier go first.
    impl->signaling->PostTask([impl] { impl->dc->Close(); });
}

void DataChannel::on_open(std::function<void()> h) {
    // Installing and testing the state on the thread that reports the opening leaves no gap in
    // which it could be missed or delivered twice.
    run_on(impl_->signaling, [&] {
        impl_->open.set(h);
        if (h && impl_->dc->state() == ::webrtc::DataChannelInterface::kOpen) h();
    });
}
void DataChannel::on_close(std::function<void()> h) { impl_->closed.set(std::move(h)); }
void DataChannel::on_error(std::function<void(std::string)> h) { impl_->error.set(std::move(h)); }
void DataChannel::on_buffered_amount_change(std::function<void(std::uint64_t)> h) { impl_->buffered.set(std::move(h)); }
// Only stores the value; the low callback waits for the next report, even if the buffer is already
// below the new threshold.
void DataChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) { impl_->low_threshold.store(bytes); }
void DataChannel::on_buffered_amount_low(std::function<void()> h) { impl_->low.set(std::move(h)); }

void DataChannel::on_message(std::function<void(Bytes, bool)> h) {
    // On the signaling thread, so queued messages go out before newer ones.
    run_on(impl_->signaling, [&] {
        impl_->message.set(h);
        if (!h) return;
        while (!impl_->early.empty()) {
            auto m = std::move(impl_->early.front());
            // Removed before the handler runs, so a handler that installs another one does not see
            // this message delivered again.
            impl_->early.pop_front();
            h(std::move(m.first), m.second);
        }
    });
}

}  // namespace nqw::webrtc::stack
