/*
 * Turns the outcome of reading a manifest into a record with its first state and copies that state
 * out under its lock, while compile-time checks hold the class to the rule that const means read.
 */
#include "plugins/host/plugin_rt.hpp"

#include <utility>

namespace quarn_plugins::host {
namespace {

// What only a non-const record may do; a const one must offer none of it.
struct WritesState {
  // Declared without a body, as the concepts only name the call; its non-const reference cannot
  // bind to a const state, which rules out const records.
  void operator()(RtState&) const;
};
struct WritesService {
  void operator()(ServiceRt&) const;
};
struct ReadsState {
  void operator()(const RtState&) const;
};
struct ReadsService {
  void operator()(const ServiceRt&) const;
};
template <class R>
concept changes_record = requires(R& r, WritesState state, WritesService service) {
  r.with_state(state);
  r.with_service(service);
  r.connection_lock();
  r.connection();
  r.service_slot_lock();
  r.service_child();
};
// One requires per call, joined by ||, so a single writer open to const records makes it true;
// negating changes_record would still pass with five of the six exposed.
template <class R>
concept changes_any_of_record =
    requires(R& r, WritesState state) { r.with_state(state); } ||
    requires(R& r, WritesService service) { r.with_service(service); } ||
    requires(R& r) { r.connection_lock(); } || requires(R& r) { r.connection(); } ||
    requires(R& r) { r.service_slot_lock(); } || requires(R& r) { r.service_child(); };
template <class R>
concept reads_record = requires(R& r, ReadsState state, ReadsService service) {
  r.state();
  r.with_state(state);
  r.with_service(service);
};

static_assert(changes_record<PluginRt> && reads_record<PluginRt>);
static_assert(!changes_any_of_record<const PluginRt> && reads_record<const PluginRt>);

}  // namespace

PluginRt::PluginRt(std::string id, std::filesystem::path dir,
                   std::variant<manifest::Manifest, std::string> read)
    : id_(std::move(id)), dir_(std::move(dir)) {
  if (auto* m = std::get_if<manifest::Manifest>(&read)) {
    manifest_ = std::move(*m);
    // Asks manifest_, since *m has been moved from.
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
