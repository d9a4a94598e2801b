#include "webrtc/stack/shared_network_manager.hpp"

#include "rtc_base/third_party/sigslot/sigslot.h"

namespace nqw::webrtc::stack {
namespace {

class NetworkView final : public rtc::NetworkManager, public sigslot::has_slots<> {
public:
    // Made on any thread: it joins the shared manager's signals at its first
    // start, on the network thread, where they are raised.
    explicit NetworkView(rtc::NetworkManager* shared) : shared_(shared) {}
    ~NetworkView() override {
        // The stack stops what it started before its manager goes; this
        // only covers a start it left behind.
        for (; starts_ > 0; --starts_) shared_->StopUpdating();
    }

    void StartUpdating() override {
        if (!joined_) {
            joined_ = true;
            shared_->SignalNetworksChanged.connect(this, &NetworkView::on_changed);
            shared_->SignalError.connect(this, &NetworkView::on_error);
        }
        ++starts_;
        shared_->StartUpdating();
    }
    void StopUpdating() override {
        if (starts_ == 0) return;
        --starts_;
        shared_->StopUpdating();
    }
    std::vector<const rtc::Network*> GetNetworks() const override { return shared_->GetNetworks(); }
    EnumerationPermission enumeration_permission() const override { return shared_->enumeration_permission(); }
    std::vector<const rtc::Network*> GetAnyAddressNetworks() override { return shared_->GetAnyAddressNetworks(); }
    void DumpNetworks() override { shared_->DumpNetworks(); }
    bool GetDefaultLocalAddress(int family, rtc::IPAddress* ipaddr) const override {
        return shared_->GetDefaultLocalAddress(family, ipaddr);
    }
    ::webrtc::MdnsResponderInterface* GetMdnsResponder() const override { return shared_->GetMdnsResponder(); }
    // A VPN list would change every view's networks; none is set here.

private:
    void on_changed() { SignalNetworksChanged(); }
    void on_error() { SignalError(); }

    rtc::NetworkManager* shared_;
    // Network thread only.
    int starts_ = 0;
    bool joined_ = false;
};

}  // namespace

std::unique_ptr<rtc::NetworkManager> make_thread_network_manager(rtc::SocketFactory* sockets) {
    return std::make_unique<rtc::BasicNetworkManager>(sockets);
}

std::unique_ptr<rtc::NetworkManager> make_network_view(rtc::NetworkManager* shared) {
    return std::make_unique<NetworkView>(shared);
}

}  // namespace nqw::webrtc::stack
