#pragma once
// Two network namespaces made for one test and joined by a veth pair whose
// addresses exist only inside them (10.<net>.0.1 and .2, no route out),
// each with its loopback up. The link can be taken down and up and an
// address moved; processes run inside with exec_prefix(), and sockets are
// made inside with in_netns(). Both namespaces (and so the veth pair) go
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
    // Moves the B end from its address to `to` (same /24).
    // Adds the new address before the old one goes, as a moving host does;
    // the new one is a secondary of the same subnet, which the kernel would
    // delete with the primary unless it promotes secondaries.
    bool move_b_address(const std::string& from, const std::string& to) {
        return sh("ip netns exec " + b_ + " sysctl -qw net.ipv4.conf." + dev_b() + ".promote_secondaries=1") &&
               sh("ip -n " + b_ + " addr add " + to + "/24 dev " + dev_b()) &&
               sh("ip -n " + b_ + " addr del " + from + "/24 dev " + dev_b());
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
    std::string dev_a() const { return "nqwv" + std::to_string(net_) + "a"; }
    std::string dev_b() const { return "nqwv" + std::to_string(net_) + "b"; }
    static bool sh(const std::string& cmd) {
        const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
        return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    }

    std::string a_, b_;
    int net_;
    bool owns_;
};

}  // namespace nqw::test
