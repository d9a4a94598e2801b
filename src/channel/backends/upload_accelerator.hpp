#pragma once
// Paces file uploads to guacd: per upload stream one "blob" is in flight at
// a time; the next blobs and the stream's "end" wait until guacd
// acknowledges the one in flight. Everything else passes at once.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/notify.hpp"
#include "core/queue.hpp"
#include "channel/backends/conn.hpp"
#include "core/bytes.hpp"

namespace nqw::channel {

// Stream indexes with an upload in progress, read by the guacd reader.
class ActiveStreams {
public:
    bool contains(std::uint32_t s) const {
        std::lock_guard lock(m_);
        return set_.count(s) != 0;
    }
    void insert(std::uint32_t s) {
        std::lock_guard lock(m_);
        set_.insert(s);
    }
    void erase(std::uint32_t s) {
        std::lock_guard lock(m_);
        set_.erase(s);
    }

private:
    mutable std::mutex m_;
    std::set<std::uint32_t> set_;
};

// What the guacd-to-peer reader holds: while uploads_active is set it sends
// the stream index of every "ack" for an index in active_streams.
struct UploadAcceleratorHandle {
    core::QueueTx<std::uint32_t> acks;
    std::shared_ptr<std::atomic<bool>> uploads_active;
    std::shared_ptr<ActiveStreams> active_streams;
};

class UploadAccelerator {
public:
    static std::pair<std::unique_ptr<UploadAccelerator>, UploadAcceleratorHandle> create(
        std::string channel_id, BackendReceiver input, BackendSender output, std::uint32_t conn_no);

    // Runs until the input or the acknowledgement queue closes.
    static asio::awaitable<void> run(std::unique_ptr<UploadAccelerator> self);

    // Exposed for tests: the two steps of the loop.
    void process_chunk(const Bytes& chunk);
    void on_ack(std::uint32_t stream);
    bool input_paused() const;  // some stream holds more than 31 instructions
    std::size_t tracked_streams() const { return streams_.size(); }

private:
    struct UploadStream {
        std::deque<Bytes> queue;
        bool in_flight = false;
        bool ended = false;
    };
    UploadAccelerator() = default;
    void send(Bytes b) { output_.send(BackendMessage::make_data(std::move(b))); }
    void remove(std::uint32_t stream);

    std::string channel_id_;
    std::uint32_t conn_no_ = 0;
    BackendReceiver input_;
    BackendSender output_;
    core::QueueRx<std::uint32_t> acks_;
    BytesMut buffer_;
    std::map<std::uint32_t, UploadStream> streams_;
    std::shared_ptr<std::atomic<bool>> uploads_active_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ActiveStreams> active_streams_ = std::make_shared<ActiveStreams>();
};

}  // namespace nqw::channel
