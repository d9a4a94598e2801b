#pragma once
// Checks 1 to 4 of the connectivity test: name resolution of the relay
// host, reachability of the cloud provider, TCP to the relay port, a local
// UDP socket. Each returns its test record; none raises or logs a failure.
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace nqw::connectivity {

// The two endpoints of check 2: the apex of the provider's service
// endpoints, then its main web site.
const std::vector<std::string>& cloud_endpoints();

asio::awaitable<nlohmann::json> probe_dns(std::string host);
asio::awaitable<nlohmann::json> probe_cloud(std::vector<std::string> endpoints);
asio::awaitable<nlohmann::json> probe_tcp(std::string host);
asio::awaitable<nlohmann::json> probe_udp();

}  // namespace nqw::connectivity
