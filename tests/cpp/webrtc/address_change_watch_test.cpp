// The process's watch of link and address changes, in a network namespace
// the test makes: each change wakes every subscriber, and a subscription
// that has gone is called no more.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>

#include "common/netns_pair.hpp"
#include "test_support.hpp"
#include "webrtc/address_change_watch.hpp"

namespace nqw::webrtc {
namespace {

using namespace std::chrono_literals;
using nqw::test::NetnsPair;

TEST(AddressChangeWatch, EveryLinkOrAddressChangeWakesEverySubscriber) {
    std::string why;
    auto pair = NetnsPair::make("acw", 93, why);
    if (!pair) GTEST_SKIP() << "no network namespaces: " << why;
    // Without IPv6 no link-local address turns up late, after the change
    // that brought its link: each case sees only the reports of its own.
    ASSERT_EQ(std::system(("ip netns exec " + pair->ns_a() +
                           " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1")
                              .c_str()),
              0);
    std::atomic<int> first{0}, second{0}, gone{0};
    std::unique_ptr<AddressChangeWatch> w1, w2, w3;
    // Made inside the namespace: the watch hears that namespace's changes.
    ASSERT_TRUE(NetnsPair::in_netns(pair->ns_a(), [&] {
        w1 = AddressChangeWatch::subscribe([&] { ++first; });
        w2 = AddressChangeWatch::subscribe([&] { ++second; });
        w3 = AddressChangeWatch::subscribe([&] { ++gone; });
    }));
    ASSERT_TRUE(w1 && w2 && w3) << "no routing socket";
    w3.reset();
    const int gone_at = gone.load();

    struct Case {
        const char* name;
        std::function<bool(NetnsPair&)> change;
    };
    const Case cases[] = {
        {"link and addresses added", [](NetnsPair& p) { return p.add_second_path(); }},
        {"address removed", [](NetnsPair& p) { return p.drop_a_address(1); }},
        {"link down", [](NetnsPair& p) { return p.link(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int a = first.load(), b = second.load();
        ASSERT_TRUE(c.change(*pair));
        EXPECT_TRUE(test::wait_until([&] { return first.load() > a && second.load() > b; }, 10s));
    }
    EXPECT_EQ(gone.load(), gone_at);
}

}  // namespace
}  // namespace nqw::webrtc
