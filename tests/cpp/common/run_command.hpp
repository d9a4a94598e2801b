#pragma once
// Runs a shell command; its output (whatever the command line sends to
// stdout) and exit status. Callers bound the command's time themselves.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace nqw::test {

inline std::pair<std::string, int> run_command(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return {"", -1};
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int rc = pclose(f);
    return {out, WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
}

}  // namespace nqw::test
