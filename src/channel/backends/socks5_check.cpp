#include "channel/backends/socks5_check.hpp"

#include <algorithm>

namespace nqw::channel {

asio::awaitable<Socks5Decision> check_socks5_destination(NetworkRules& rules, const std::string& host,
                                                         std::uint16_t port, HostResolver resolve) {
    Socks5Decision d;
    auto addrs = co_await socks5_destination_check(rules, host, std::move(resolve));
    if (!addrs || addrs->empty()) co_return d;
    const auto& ports = rules.allowed_ports();
    if (!ports.empty() && !std::binary_search(ports.begin(), ports.end(), port)) {
        d.kind = Socks5Decision::Kind::PortRefused;
        co_return d;
    }
    d.kind = Socks5Decision::Kind::Allowed;
    d.addrs = std::move(*addrs);
    co_return d;
}

}  // namespace nqw::channel
