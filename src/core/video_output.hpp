#pragma once
// How the producer of a tube's video frames reaches its video sender: one
// encoded frame at a time, and the far end's feedback as shared cells. Kept
// here so a channel can carry the handle without knowing the WebRTC layer.
#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace nqw::core {

class VideoOutput {
public:
    virtual ~VideoOutput() = default;
    virtual asio::awaitable<Status> write_sample(Bytes frame) = 0;
    virtual std::shared_ptr<std::atomic<bool>> keyframe_flag() const = 0;
    virtual std::shared_ptr<std::atomic<std::uint32_t>> bitrate() const = 0;
    virtual std::shared_ptr<std::atomic<std::uint32_t>> quality() const = 0;
};

}  // namespace nqw::core
