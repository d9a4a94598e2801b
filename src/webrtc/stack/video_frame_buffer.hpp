#pragma once
// The frame buffer that carries one encoded access unit from the track's
// source to the pass-through encoder. It never holds pixels.
#include <optional>

#include "api/video/video_frame_buffer.h"
#include "core/bytes.hpp"
#include "webrtc/stack/video.hpp"

namespace nqw::webrtc::stack {

class EncodedUnitBuffer : public ::webrtc::VideoFrameBuffer {
public:
    // Nominal picture size: the stack sizes its stream settings by it; the
    // far end's decoder reads the real size from the access unit.
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 720;

    EncodedUnitBuffer(Bytes data, bool keyframe, std::optional<PlayoutDelay> delay)
        : data_(std::move(data)), keyframe_(keyframe), delay_(delay) {}

    Type type() const override { return Type::kNative; }
    int width() const override { return kWidth; }
    int height() const override { return kHeight; }
    rtc::scoped_refptr<::webrtc::I420BufferInterface> ToI420() override { return nullptr; }
    // Scaling has no meaning for an encoded unit: the stack gets it unchanged.
    rtc::scoped_refptr<::webrtc::VideoFrameBuffer> CropAndScale(int, int, int, int, int, int) override {
        return rtc::scoped_refptr<::webrtc::VideoFrameBuffer>(this);
    }

    const Bytes& data() const noexcept { return data_; }
    bool keyframe() const noexcept { return keyframe_; }
    const std::optional<PlayoutDelay>& playout_delay() const noexcept { return delay_; }

    // The unit a frame buffer of a video factory's track carries (its source
    // makes no other native buffers); null for a pixel buffer.
    static const EncodedUnitBuffer* from(const ::webrtc::VideoFrameBuffer* b) {
        if (!b || b->type() != Type::kNative) return nullptr;
        return static_cast<const EncodedUnitBuffer*>(b);
    }

private:
    Bytes data_;
    bool keyframe_;
    std::optional<PlayoutDelay> delay_;
};

// True when the Annex B access unit holds an IDR slice.
bool has_idr_slice(const Bytes& unit) noexcept;

}  // namespace nqw::webrtc::stack
