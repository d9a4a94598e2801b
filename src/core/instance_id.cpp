#include "core/instance_id.hpp"

#include <atomic>
#include <mutex>

namespace nqw::core {

namespace {
std::mutex g_mutex;
std::optional<std::string> g_id;
}  // namespace

Status set_instance_id(std::string id) {
    std::lock_guard lock(g_mutex);
    if (g_id) return Status::err("Instance ID already initialized");
    g_id = std::move(id);
    return {};
}

std::optional<std::string> instance_id() {
    std::lock_guard lock(g_mutex);
    return g_id;
}

}  // namespace nqw::core
