#pragma once
// Counting this process's threads by name, for tests of which threads a
// component starts and lets go.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace nqw::test {

// This process's threads whose name starts with `prefix` ("" counts all).
inline std::size_t threads_named(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name.starts_with(prefix);
    }
    return n;
}

}  // namespace nqw::test
