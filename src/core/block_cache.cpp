#include "core/bytes.hpp"

#include <array>
#include <bit>
#include <mutex>
#include <vector>

namespace nqw::detail {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;  // reuse would hide use-after-free from the sanitizer
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif
#else
constexpr bool kRecycle = true;
#endif

// Size classes: powers of two from 4 KiB to 256 KiB, the sizes frames and
// receive buffers are made in (a request within an eighth below a class is
// rounded up to it). Each class keeps at most kClassBytes spare.
constexpr std::size_t kMinShift = 12;
constexpr std::size_t kMaxShift = 18;
constexpr std::size_t kClasses = kMaxShift - kMinShift + 1;
constexpr std::size_t kClassBytes = std::size_t(4) << 20;

struct Class {
    std::mutex m;
    std::vector<std::uint8_t*> spare;
};

// Never destroyed: blocks may be released by threads that outlive static
// destruction (a host's own threads at exit).
std::array<Class, kClasses>& classes() {
    static auto* c = new std::array<Class, kClasses>();
    return *c;
}

struct Recycle {
    std::size_t cls;
    void operator()(std::uint8_t* p) const noexcept {
        Class& c = classes()[cls];
        const std::size_t limit = kClassBytes >> (cls + kMinShift);
        {
            std::lock_guard lock(c.m);
            if (c.spare.size() < limit) {
                c.spare.push_back(p);
                return;
            }
        }
        delete[] p;
    }
};

}  // namespace

std::shared_ptr<std::uint8_t[]> allocate_block(std::size_t& capacity) {
    if (!kRecycle || capacity == 0 || capacity > (std::size_t(1) << kMaxShift))
        return std::shared_ptr<std::uint8_t[]>(new std::uint8_t[capacity]);
    const std::size_t shift = std::bit_width(capacity - 1);
    // Only sizes close to a class are rounded up to it; others are exact.
    const std::size_t class_size = std::size_t(1) << shift;
    if (shift < kMinShift || capacity < class_size - class_size / 8)
        return std::shared_ptr<std::uint8_t[]>(new std::uint8_t[capacity]);
    const std::size_t cls = shift - kMinShift;
    capacity = class_size;
    std::uint8_t* p = nullptr;
    {
        Class& c = classes()[cls];
        std::lock_guard lock(c.m);
        if (!c.spare.empty()) {
            p = c.spare.back();
            c.spare.pop_back();
        }
    }
    if (!p) p = new std::uint8_t[capacity];
    return std::shared_ptr<std::uint8_t[]>(p, Recycle{cls});
}

}  // namespace nqw::detail
