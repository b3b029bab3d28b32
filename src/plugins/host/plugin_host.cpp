/*
 * Builds the host by wiring its four parts to the one shared environment it owns.
 */
#include "plugins/host/plugin_host.hpp"

#include <utility>

namespace quarn_plugins::host {

PluginHost::PluginHost(HostSetup setup)
    : env_(std::move(setup)),
      records_(env_),
      supervisor_(env_, records_),
      lender_(records_),
      caller_(env_, records_, supervisor_) {}

}  // namespace quarn_plugins::host
