#pragma once
// Shared byte strings: an immutable, reference-counted view (Bytes) and the
// growable buffer it is cut from (BytesMut). Views cut from one buffer share
// its allocation, so carving many small payloads costs one allocation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nqw {

namespace detail {
// A block of at least `capacity` bytes (updated to the size granted).
// Blocks of the sizes frames travel in are reused once released, so a
// steady stream neither allocates nor touches fresh pages per message.
std::shared_ptr<std::uint8_t[]> allocate_block(std::size_t& capacity);
// False in builds with the address sanitizer, where reuse would hide
// use-after-free.
bool blocks_are_reused() noexcept;
}  // namespace detail

class Bytes {
public:
    Bytes() = default;
    Bytes(std::shared_ptr<const std::uint8_t[]> owner, const std::uint8_t* data, std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}

    static Bytes copy_from(std::span<const std::uint8_t> src) {
        if (src.empty()) return {};
        std::shared_ptr<std::uint8_t[]> block(new std::uint8_t[src.size()]);
        std::memcpy(block.get(), src.data(), src.size());
        const std::uint8_t* p = block.get();
        return Bytes(std::move(block), p, src.size());
    }
    static Bytes copy_from(std::string_view s) {
        return copy_from(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data_), size_};
    }
    std::string to_string() const { return std::string(view()); }

    // A view of [offset, offset+len) sharing this allocation. Clamped to bounds.
    Bytes slice(std::size_t offset, std::size_t len = SIZE_MAX) const noexcept {
        offset = std::min(offset, size_);
        len = std::min(len, size_ - offset);
        return Bytes(owner_, data_ + offset, len);
    }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
    }

private:
    std::shared_ptr<const std::uint8_t[]> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Growable buffer. freeze()/split() hand out the filled front as Bytes that
// keep sharing the block; the rest of the block stays writable here.
class BytesMut {
public:
    BytesMut() = default;
    explicit BytesMut(std::size_t capacity) { reserve(capacity); }

    std::uint8_t* data() noexcept { return block_ ? block_.get() + off_ : nullptr; }
    const std::uint8_t* data() const noexcept { return block_ ? block_.get() + off_ : nullptr; }
    std::size_t size() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }
    std::size_t capacity() const noexcept { return cap_; }
    std::span<const std::uint8_t> span() const noexcept { return {data(), len_}; }

    void clear() noexcept { len_ = 0; }

    // Ensures room for `additional` more bytes beyond size().
    void reserve_additional(std::size_t additional) { reserve(len_ + additional); }
    void reserve(std::size_t total) {
        if (total <= cap_) return;
        std::size_t new_cap = std::max(total, cap_ * 2);
        std::shared_ptr<std::uint8_t[]> nb = detail::allocate_block(new_cap);
        if (len_) std::memcpy(nb.get(), data(), len_);
        block_ = std::move(nb);
        off_ = 0;
        cap_ = new_cap;
    }
    void resize(std::size_t n) {
        reserve(n);
        len_ = n;
    }

    void append(const void* src, std::size_t n) {
        if (n == 0) return;
        reserve(len_ + n);
        std::memcpy(data() + len_, src, n);
        len_ += n;
    }
    void append(std::span<const std::uint8_t> s) { append(s.data(), s.size()); }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void push_back(std::uint8_t b) { append(&b, 1); }
    void put_u16(std::uint16_t v) {
        std::uint8_t b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)};
        append(b, 2);
    }
    void put_u32(std::uint32_t v) {
        std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                             std::uint8_t(v)};
        append(b, 4);
    }

    // Splits off the filled front as an immutable view; this buffer keeps the
    // remaining capacity of the same block, empty.
    Bytes split() {
        if (len_ == 0) return {};
        Bytes out(block_, block_.get() + off_, len_);
        off_ += len_;
        cap_ -= len_;
        len_ = 0;
        return out;
    }
    // The whole content as a view; the buffer is left empty with no block.
    Bytes freeze() {
        Bytes out = split();
        block_.reset();
        off_ = cap_ = 0;
        return out;
    }

private:
    std::shared_ptr<std::uint8_t[]> block_;
    std::size_t off_ = 0;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace nqw
