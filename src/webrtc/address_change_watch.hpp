#pragma once
// Tells subscribers that the host's links or addresses changed. One thread
// serves the whole process: it sleeps on a kernel routing socket that
// reports link and address changes, so an idle process pays nothing
// however many connections watch. The thread starts with the first
// subscription and ends with the last.
#include <functional>
#include <memory>

namespace nqw::webrtc {

class AddressChangeWatch {
public:
    // Called on the watch's thread after each batch of changes; it must not
    // block (a wake-up of the subscriber's task is what it is for).
    using OnChange = std::function<void()>;

    // Nothing when the routing socket or the thread cannot be made here:
    // the subscriber must then look for changes itself.
    static std::unique_ptr<AddressChangeWatch> subscribe(OnChange on_change);
    // Returns once the thread no longer calls `on_change`.
    ~AddressChangeWatch();
    AddressChangeWatch(const AddressChangeWatch&) = delete;
    AddressChangeWatch& operator=(const AddressChangeWatch&) = delete;

    class Thread;
    struct Subscriber;

private:
    AddressChangeWatch(std::shared_ptr<Thread> thread, std::shared_ptr<Subscriber> subscriber);
    std::shared_ptr<Thread> thread_;
    std::shared_ptr<Subscriber> subscriber_;
};

}  // namespace nqw::webrtc
