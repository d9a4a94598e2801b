#include "registry/tube_id_claim.hpp"

namespace nqw::registry {

std::unique_ptr<TubeIdClaim> TubeIdClaim::take(std::shared_ptr<ClaimMap> claims, std::string id) {
    auto released = std::make_shared<core::Latch>();
    if (!claims->insert_if_absent(id, released)) return nullptr;
    return std::unique_ptr<TubeIdClaim>(new TubeIdClaim(std::move(claims), std::move(id), std::move(released)));
}

TubeIdClaim::TubeIdClaim(std::shared_ptr<ClaimMap> claims, std::string id, std::shared_ptr<core::Latch> released)
    : claims_(std::move(claims)), id_(std::move(id)), released_(std::move(released)) {}

TubeIdClaim::~TubeIdClaim() {
    claims_->remove_if_equal(id_, released_);
    released_->set();
}

}  // namespace nqw::registry
