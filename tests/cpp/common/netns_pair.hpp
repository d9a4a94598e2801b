#pragma once
// Two network namespaces made for one test and joined by a veth pair whose
// addresses exist only inside them (10.<net>.0.1 and .2, no route out),
// each with its loopback up. The link can be taken down and up, an
// address moved, and a second path added whose A address can be taken away; processes run inside with exec_prefix(), and sockets are
// made inside with in_netns(). UDP can be silenced. Both namespaces (and so the veth pair) go
// with the object.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nqw::test {

class NetnsPair {
public:
    // Nothing (and `why`) where namespaces cannot be made here.
    static std::optional<NetnsPair> make(const std::string& tag, int net, std::string& why) {
        if (::geteuid() != 0) {
            why = "network namespaces need root";
            return std::nullopt;
        }
        NetnsPair p(tag, net);
        if (!p.sh("ip netns add " + p.a_) || !p.sh("ip netns add " + p.b_)) {
            why = "ip netns add failed (no network namespaces here)";
            return std::nullopt;
        }
        const bool ok = p.sh("ip -n " + p.a_ + " link set lo up") && p.sh("ip -n " + p.b_ + " link set lo up") &&
                        p.sh("ip -n " + p.a_ + " link add " + p.dev_a() + " type veth peer name " + p.dev_b() +
                             " netns " + p.b_) &&
                        p.sh("ip -n " + p.a_ + " addr add " + p.addr_a() + "/24 dev " + p.dev_a()) &&
                        p.sh("ip -n " + p.b_ + " addr add " + p.addr_b() + "/24 dev " + p.dev_b()) && p.link(true);
        if (!ok) {
            why = "could not set up the veth pair";
            return std::nullopt;
        }
        return p;
    }
    NetnsPair(NetnsPair&& o) noexcept : a_(std::move(o.a_)), b_(std::move(o.b_)), net_(o.net_), owns_(o.owns_) {
        o.owns_ = false;
    }
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;
    ~NetnsPair() {
        if (!owns_) return;
        sh("ip netns del " + a_);
        sh("ip netns del " + b_);
    }

    const std::string& ns_a() const { return a_; }
    const std::string& ns_b() const { return b_; }
    std::string addr_a() const { return "10." + std::to_string(net_) + ".0.1"; }
    std::string addr_b() const { return "10." + std::to_string(net_) + ".0.2"; }

    // Both ends of the veth pair up or down.
    bool link(bool up) {
        const char* s = up ? " up" : " down";
        return sh("ip -n " + a_ + " link set " + dev_a() + s) && sh("ip -n " + b_ + " link set " + dev_b() + s);
    }
    // Both ends of path 0 send through the root qdisc `qdisc` (`tbf rate ...`):
    // a link slower than what is sent over it.
    bool shape(const std::string& qdisc) {
        return sh("ip netns exec " + a_ + " tc qdisc add dev " + dev_a() + " root " + qdisc) &&
               sh("ip netns exec " + b_ + " tc qdisc add dev " + dev_b() + " root " + qdisc);
    }
    // Moves the B end from its address to `to` (same /24).
    // Adds the new address before the old one goes, as a moving host does;
    // the new one is a secondary of the same subnet, which the kernel would
    // delete with the primary unless it promotes secondaries.
    bool move_b_address(const std::string& from, const std::string& to) {
        return sh("ip netns exec " + b_ + " sysctl -qw net.ipv4.conf." + dev_b() + ".promote_secondaries=1") &&
               sh("ip -n " + b_ + " addr add " + to + "/24 dev " + dev_b()) &&
               sh("ip -n " + b_ + " addr del " + from + "/24 dev " + dev_b());
    }

    // A second veth pair between the two namespaces, 10.<net>.1.0/24: path 1
    // beside path 0 made with the pair. Addresses of path p end in .1 (A)
    // and .2 (B) of 10.<net>.<p>.0/24.
    bool add_second_path() {
        return sh("ip -n " + a_ + " link add " + dev_a(1) + " type veth peer name " + dev_b(1) + " netns " + b_) &&
               sh("ip -n " + a_ + " addr add " + path_addr_a(1) + "/24 dev " + dev_a(1)) &&
               sh("ip -n " + b_ + " addr add " + path_addr_b(1) + "/24 dev " + dev_b(1)) &&
               sh("ip -n " + a_ + " link set " + dev_a(1) + " up") && sh("ip -n " + b_ + " link set " + dev_b(1) + " up");
    }
    std::string path_addr_a(int path) const { return "10." + std::to_string(net_) + "." + std::to_string(path) + ".1"; }
    std::string path_addr_b(int path) const { return "10." + std::to_string(net_) + "." + std::to_string(path) + ".2"; }
    // Takes the A end's address of `path` away; the link stays up.
    bool drop_a_address(int path) {
        return sh("ip -n " + a_ + " addr del " + path_addr_a(path) + "/24 dev " + dev_a(path));
    }
    // Every UDP packet arriving in either namespace is dropped from now on:
    // the link stays up and keeps its addresses, and the tubes hear nothing.
    bool drop_udp() {
        return sh("ip netns exec " + a_ + " iptables -A INPUT -p udp -j DROP") &&
               sh("ip netns exec " + b_ + " iptables -A INPUT -p udp -j DROP");
    }
    // Bytes the A end of `path` has sent; -1 when they cannot be read.
    long long a_sent_bytes(int path) const {
        const std::string cmd = "ip netns exec " + a_ + " cat /sys/class/net/" + dev_a(path) + "/statistics/tx_bytes";
        FILE* f = ::popen(cmd.c_str(), "r");
        if (!f) return -1;
        long long n = -1;
        if (std::fscanf(f, "%lld", &n) != 1) n = -1;
        ::pclose(f);
        return n;
    }

    // argv prefix that runs a program inside `ns` with extra environment.
    static std::vector<std::string> exec_prefix(const std::string& ns, const std::vector<std::string>& env = {}) {
        std::vector<std::string> p = {"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/env"};
        p.insert(p.end(), env.begin(), env.end());
        return p;
    }

    // Runs `f` on a thread that entered `ns`; sockets it makes belong there.
    static bool in_netns(const std::string& ns, const std::function<void()>& f) {
        bool ok = false;
        std::thread t([&] {
            const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            ok = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (ok) f();
        });
        t.join();
        return ok;
    }

private:
    NetnsPair(const std::string& tag, int net)
        : a_("nqw-" + tag + "-a-" + std::to_string(::getpid())),
          b_("nqw-" + tag + "-b-" + std::to_string(::getpid())),
          net_(net),
          owns_(true) {}
    std::string dev_a(int path = 0) const { return "nqwv" + std::to_string(net_) + (path ? "p" + std::to_string(path) : "") + "a"; }
    std::string dev_b(int path = 0) const { return "nqwv" + std::to_string(net_) + (path ? "p" + std::to_string(path) : "") + "b"; }
    static bool sh(const std::string& cmd) {
        const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
        return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    }

    std::string a_, b_;
    int net_;
    bool owns_;
};

}  // namespace nqw::test
