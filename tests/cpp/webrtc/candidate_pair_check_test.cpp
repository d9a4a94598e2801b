// The verbose candidate-pair check: what it reports, that it sends nothing,
// and that it runs only while verbose logging is on, a few at a time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/logger.hpp"
#include "test_support.hpp"
#include "webrtc/candidate_pair_check.hpp"

namespace nqw::webrtc {
namespace {

struct Verbose {
    explicit Verbose(bool on) { log::set_verbose(on); }
    ~Verbose() { log::set_verbose(false); }
};

std::string line(const std::string& addr, const std::string& port) {
    return "candidate:1 1 udp 2122260223 " + addr + " " + port + " typ host";
}

TEST(CandidatePairCheck, ResultsByAddressAndPortText) {
    test::IoThread io;
    struct Case {
        const char* addr;
        const char* port;
        const char* result;
    } cases[] = {
        {"127.0.0.1", "9", "Reachable"},
        {"127.0.0.1", "+443", "Reachable"},  // nothing listens: a UDP connect sends nothing to fail on
        {"127.0.0.1", "", "Invalid port number"},
        {"127.0.0.1", "-1", "Invalid port number"},
        {"127.0.0.1", "70000", "Invalid port number"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(io.run(test_candidate_pair("t", c.addr, c.port)), c.result) << c.addr << ":" << c.port;
    // The socket is IPv4: an IPv6 candidate is not viable.
    EXPECT_NE(io.run(test_candidate_pair("t", "::1", "9")), "Reachable");
}

TEST(CandidatePairCheck, SendsNoDatagram) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    test::IoThread io;
    EXPECT_EQ(io.run(test_candidate_pair("t", "127.0.0.1", std::to_string(ntohs(sa.sin_port)))), "Reachable");
    char buf[64];
    EXPECT_LT(::recv(fd, buf, sizeof buf, 0), 0);  // nothing arrived while the check ran
    ::close(fd);
}

TEST(CandidatePairCheck, RunsOnlyWhenVerboseAndAFewAtATime) {
    // An executor that runs nothing until the end of the test: every check
    // started stays running.
    asio::io_context held;
    const auto before = candidate_pair_check_stats();
    {
        Verbose v(false);
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(start_candidate_pair_test(held.get_executor(), "t", "-", line("127.0.0.1", "9")));
    }
    EXPECT_EQ(candidate_pair_check_stats().started, before.started);
    {
        Verbose v(true);
        EXPECT_FALSE(start_candidate_pair_test(held.get_executor(), "t", "-", "candidate:1 1 udp 1 127.0.0.1 9"));
        int started = 0;
        for (int i = 0; i < 20; ++i)
            started += start_candidate_pair_test(held.get_executor(), "t", "-", line("127.0.0.1", "9")) ? 1 : 0;
        EXPECT_EQ(started, static_cast<int>(kMaxCandidatePairChecks));
        EXPECT_LE(candidate_pair_check_stats().running, kMaxCandidatePairChecks);
        held.run_for(std::chrono::seconds(5));  // the held checks finish
    }
    EXPECT_EQ(candidate_pair_check_stats().running, 0u);
    EXPECT_EQ(candidate_pair_check_stats().started, before.started + kMaxCandidatePairChecks);
}

}  // namespace
}  // namespace nqw::webrtc
