#pragma once
// The registry as the metrics collector's background tasks see it: its tubes
// by id and their close with the reason Timeout.
#include <memory>

#include "metrics/tube_sweeper.hpp"

namespace nqw::registry {

class TubeRegistry;

std::shared_ptr<metrics::TubeSweeper> make_registry_sweeper(TubeRegistry& registry);

}  // namespace nqw::registry
