#pragma once
// A tube id held by the one creation that may register it: any other
// creation naming that id waits for the claim's latch and then looks again,
// so two creations never register the same id and a request for a tube
// still being built reuses it only once its creation has ended.
#include <memory>
#include <string>

#include "core/latch.hpp"
#include "registry/concurrent_map.hpp"

namespace nqw::registry {

using ClaimMap = ConcurrentMap<std::string, std::shared_ptr<core::Latch>>;

class TubeIdClaim {
public:
    // Nothing when another creation holds `id`.
    static std::unique_ptr<TubeIdClaim> take(std::shared_ptr<ClaimMap> claims, std::string id);
    // Lets the id go and wakes every creation waiting for it.
    ~TubeIdClaim();
    TubeIdClaim(const TubeIdClaim&) = delete;
    TubeIdClaim& operator=(const TubeIdClaim&) = delete;

    const std::string& id() const noexcept { return id_; }

private:
    TubeIdClaim(std::shared_ptr<ClaimMap> claims, std::string id, std::shared_ptr<core::Latch> released);
    std::shared_ptr<ClaimMap> claims_;
    std::string id_;
    std::shared_ptr<core::Latch> released_;
};

}  // namespace nqw::registry
