// A factory's view of its network thread's shared network list: starts and
// stops reach the shared manager balanced, its changes reach every started
// view, and a view that goes gives back the starts it still holds.
#include <gtest/gtest.h>

#include "rtc_base/third_party/sigslot/sigslot.h"
#include "webrtc/stack/shared_network_manager.hpp"

namespace nqw::webrtc::stack {
namespace {

class CountingManager final : public rtc::NetworkManager {
public:
    void StartUpdating() override { ++starts; }
    void StopUpdating() override { --starts; }
    // A list only compared, never read (the archive's network objects are
    // laid out as its debug build has them).
    std::vector<const rtc::Network*> GetNetworks() const override { return {network}; }
    std::vector<const rtc::Network*> GetAnyAddressNetworks() override { return {}; }

    int starts = 0;
    int marker = 0;
    const rtc::Network* network = reinterpret_cast<const rtc::Network*>(&marker);
};

struct ChangeCount : sigslot::has_slots<> {
    explicit ChangeCount(rtc::NetworkManager& m) { m.SignalNetworksChanged.connect(this, &ChangeCount::on); }
    void on() { ++n; }
    int n = 0;
};

TEST(SharedNetworkManager, ViewsCountTheirStartsIntoTheSharedManagerAndGiveThemBackWhenTheyGo) {
    CountingManager shared;
    {
        auto a = make_network_view(&shared);
        auto b = make_network_view(&shared);
        a->StartUpdating();
        a->StartUpdating();
        b->StartUpdating();
        EXPECT_EQ(shared.starts, 3);
        a->StopUpdating();
        b->StopUpdating();
        b->StopUpdating();  // one stop too many is not passed on
        EXPECT_EQ(shared.starts, 1);
        ASSERT_EQ(a->GetNetworks().size(), 1u);
        EXPECT_EQ(a->GetNetworks()[0], shared.network);
    }
    EXPECT_EQ(shared.starts, 0);
}

TEST(SharedNetworkManager, AChangeReachesEveryStartedView) {
    CountingManager shared;
    auto started = make_network_view(&shared);
    auto other = make_network_view(&shared);
    auto idle = make_network_view(&shared);
    ChangeCount on_started(*started), on_other(*other), on_idle(*idle);
    started->StartUpdating();
    other->StartUpdating();
    shared.SignalNetworksChanged();
    EXPECT_EQ(on_started.n, 1);
    EXPECT_EQ(on_other.n, 1);
    EXPECT_EQ(on_idle.n, 0);  // joins at its first start, on the network thread
    other.reset();
    shared.SignalNetworksChanged();  // a view that went is no longer called
    EXPECT_EQ(on_started.n, 2);
}

}  // namespace
}  // namespace nqw::webrtc::stack
