#pragma once
// A benchmark's `--name=N` options, read by name wherever they stand.
#include <cstdlib>
#include <cstring>
#include <string>

namespace nqw::bench {

inline long arg(int argc, char** argv, const char* name, long dflt) {
    const std::string p = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], p.c_str(), p.size()) == 0) return std::atol(argv[i] + p.size());
    return dflt;
}

}  // namespace nqw::bench
