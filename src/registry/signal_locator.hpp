#pragma once
// The registry as a guacd connection's session-size signal sees it: the
// tube whose channels hold a channel id, and that tube's signal sender.
#include <memory>

#include "channel/backends/size_signal.hpp"

namespace nqw::registry {

class TubeRegistry;

std::shared_ptr<channel::TubeSignalLocator> make_registry_signal_locator(TubeRegistry& registry);

}  // namespace nqw::registry
