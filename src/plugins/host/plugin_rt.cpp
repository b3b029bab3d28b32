#include "plugins/host/plugin_rt.hpp"

#include <utility>

namespace quarn_plugins::host {

PluginRt::PluginRt(std::string id, std::filesystem::path dir,
                   std::variant<manifest::Manifest, std::string> read)
    : id_(std::move(id)), dir_(std::move(dir)) {
  if (auto* m = std::get_if<manifest::Manifest>(&read)) {
    manifest_ = std::move(*m);
    state_.state = manifest_->run ? PluginState::stopped : PluginState::declarative;
  } else {
    problem_ = std::move(std::get<std::string>(read));
    state_.state = PluginState::broken;
  }
}

RtState PluginRt::state() const {
  const std::lock_guard lock(state_mutex_);
  return state_;
}

}  // namespace quarn_plugins::host
