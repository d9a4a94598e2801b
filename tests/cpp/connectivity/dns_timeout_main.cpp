// Name resolution that never answers: inside a private network namespace and
// a private mount namespace, /etc/resolv.conf names a black-holed resolver,
// so the lookup waits until the check's own bound ends it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "connectivity/connectivity_test.hpp"
#include "connectivity/network_env.hpp"
#include "core/runtime.hpp"
#include "connectivity/network_probes.hpp"
#include "webrtc/loopback_namespace.hpp"

namespace nqw::connectivity {
namespace test {
// The header only declares this object; each test program defines it beside its own main().
NetworkEnv g_env;
}
namespace {
using nlohmann::json;

// Set once by main() before the tests start, and only read afterwards.
bool g_silent_resolver = false;

// Resolver 127.0.0.3 (dropped); one try of 7 s, longer than the 5 s bound.
bool use_silent_resolver() {
    // Moves only the calling thread into the new mount namespace, and threads started later
    // inherit it. It must therefore run before the runtime has workers.
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Mounts may be shared with the parent namespace. Without this step the bind mount below could
    // spread to the host's /etc/resolv.conf.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    auto conf = std::filesystem::temp_directory_path() / ("nqw-resolv-" + std::to_string(getpid()));
    // The temporary stream is closed at the end of this statement, so the contents are on file
    // before the mount.
    std::ofstream(conf) << "nameserver 127.0.0.3\noptions timeout:7 attempts:1\n";
    bool ok = mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    std::filesystem::remove(conf);  // the bind mount keeps the file
    return ok;
}

// The two skips differ: dropping packets needs iptables in the network namespace, while replacing
// resolv.conf also needs the right to mount.
class SilentResolver : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::g_env.black_hole) GTEST_SKIP() << "needs a private network namespace and iptables";
        if (!g_silent_resolver) GTEST_SKIP() << "needs a private mount namespace (root)";
    }
};

TEST_F(SilentResolver, LookupEndsAtFiveSecondsWithTheTimeoutRecord) {
    json r = test::run_on_runtime(probe_dns("relay.example.org"));
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], "DNS resolution timeout");
    EXPECT_EQ(r["message"], "DNS resolution timed out for relay.example.org");
    EXPECT_EQ(r["it_diagnosis"],
              "DNS timeout suggests network connectivity issues, DNS server problems, or restrictive firewall rules "
              "blocking DNS queries");
    EXPECT_EQ(r["suggested_tests"], json({"ping 8.8.8.8  # Test basic internet connectivity",
                                          "nslookup google.com  # Test if DNS is working at all",
                                          "telnet relay.example.org 53  # Test if DNS port is accessible",
                                          "Check firewall rules for outbound UDP/53 and TCP/53",
                                          "Verify corporate proxy/DNS filtering settings"}));
    auto ms = r["duration_ms"].get<std::uint64_t>();
    // Between the two limits: at least 5 s shows that the lookup was waiting, and less than 7 s
    // shows that the check's own bound ended it, not the resolver giving up after its single try.
    EXPECT_GE(ms, 5000u);
    EXPECT_LT(ms, 7000u);
}

// TURN is on and no credentials are given, yet the result is ok: the lookup ends the run before
// credentials are asked for. The five entries match those of a name that does not resolve.
TEST_F(SilentResolver, WholeRunStopsAfterTheTimedOutLookup) {
    ConnectivityInputs in;
    in.vrelay_server = "relay.example.org";
    in.settings = {{"use_turn", true}, {"turn_only", false}};
    auto r = test::run_on_runtime(run_connectivity_test(std::move(in)));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value().size(), 5u);
    EXPECT_EQ(r.value().at("dns_resolution")["error"], "DNS resolution timeout");
}

}  // namespace
}  // namespace nqw::connectivity

int main(int argc, char** argv) {
    using nqw::connectivity::test::g_env;
    ::testing::InitGoogleTest(&argc, argv);
    g_env.isolated = nqw::test::enter_loopback_namespace();
    if (g_env.isolated && std::filesystem::exists("/usr/sbin/iptables"))
        g_env.black_hole = std::system("iptables -A INPUT -d 127.0.0.3 -j DROP >/dev/null 2>&1") == 0;
    if (g_env.black_hole) nqw::connectivity::g_silent_resolver = nqw::connectivity::use_silent_resolver();
    int rc = RUN_ALL_TESTS();
    // Joins the runtime's workers, so what they hold per thread is released.
    nqw::core::shutdown_runtime_sync();
    return rc;
}
