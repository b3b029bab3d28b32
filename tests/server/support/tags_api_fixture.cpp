/*
 * Runs the tag endpoints over a temporary project and lets a test see their effects from outside:
 * the project files as bytes, the number of collection passes and the wake generation. The
 * constructor builds the state on the manual clock and puts the counting recorder into the
 * runtime. The test then writes its project and calls start(), which makes the server and its
 * client; send, reconnect and port need that call first, as both pointers are null before it.
 */
#include "server/support/tags_api_fixture.hpp"

#include "server/support/fixture_assets.hpp"
#include "core/record/read.hpp"
#include "server/routes/app_router.hpp"
#include "server/project/screens.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/app/make_app_state.hpp"

namespace halvane_test {

namespace fs = std::filesystem;

void PassCounter::record_tick(halvane::runtime::CollectRuntime& /*runtime*/,
                              std::span<const quarn_core::screen::Screen> /*screens*/,
                              std::vector<quarn_collect::realtime::ScreenLive>& /*snapshots*/,
                              const halvane::runtime::PassFiles& /*files*/) {
  // The lock lets a test read the count while a pass runs on another thread.
  const std::lock_guard lock(mutex_);
  ++passes_;
}

halvane::runtime::AlarmTickOutput PassCounter::evaluate_alarms(
    halvane::runtime::CollectRuntime& /*runtime*/,
    std::span<const quarn_core::tag_table::TagDef> /*tags*/,
    const halvane::runtime::AlarmRules* /*rules*/,
    std::optional<halvane::runtime::ScreensAndSnapshots> /*given*/) {
  return {};
}

std::size_t PassCounter::passes() const {
  const std::lock_guard lock(mutex_);
  return passes_;
}

// `dir` and `clock` are declared before `state`, so they exist when the state is built from them
// and are destroyed after the fixture's hold on it.
TagsApi::TagsApi() : state(make_app_state(dir, {.clock = &clock})) {
  // The fixture keeps its own share of the recorder, through which a test reads the passes.
  state->runtime->recorder = recorder;
}

TagsApi::~TagsApi() {
  client_.reset();
  server_.reset();
}

void TagsApi::start() {
  server_ = std::make_unique<TestServer>(halvane::routes::app_service(
      state, {.api = std::nullopt, .mcp = std::nullopt, .assets = &fixture_console_assets}));
  client_ = std::make_unique<TestClient>(server_->port());
}

void TagsApi::reconnect() { client_ = std::make_unique<TestClient>(server_->port()); }

HttpReply TagsApi::send(std::string_view method, std::string_view target, std::string_view body,
                        std::vector<std::pair<std::string, std::string>> headers) {
  // A request without a body carries no Content-Type, which is how the sync endpoint is called.
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return client_->request(method, target, std::move(headers), body);
}

std::map<std::string, std::string> TagsApi::project_files() const {
  std::map<std::string, std::string> files;
  // Iterating a directory that does not exist would throw; a project not written yet gives an
  // empty map.
  if (!fs::exists(project.project())) return files;
  for (const auto& entry : fs::recursive_directory_iterator(project.project())) {
    if (!entry.is_regular_file()) continue;
    // Keys are relative to the project directory, such as "screens/s1/screen.json", so maps taken
    // before and after a request compare file by file.
    files[fs::relative(entry.path(), project.project()).string()] = ProjectDir::bytes(entry.path());
  }
  return files;
}

void TagsApi::mark_screens_collected() const {
  // The files are listed before the store is locked, so the lock is held only for the
  // replacements.
  auto listed = halvane::project::list_screen_summaries(dir.data_dir());
  if (!listed) return;
  auto store = state->runtime->realtime.lock();
  for (const auto& summary : *listed) store->replace_snapshot(summary.id, quarn_collect::realtime::ScreenLive{});
}

std::uint64_t TagsApi::wakes() const { return state->runtime->wake.generation(); }

quarn_core::tag_table::TagDef tag_of(std::string name, quarn_core::tag_table::TagKind kind,
                                     std::string group) {
  quarn_core::tag_table::TagDef t = tag_named(std::move(name));
  t.kind = kind;
  t.group = std::move(group);
  return t;
}

quarn_core::tag_table::TagDef calc_tag(std::string name, std::string expression,
                                       std::string group) {
  // The group and kind come from tag_of; only the formula is added here.
  auto t = tag_of(std::move(name), quarn_core::tag_table::TagKind::calc, std::move(group));
  t.expression = std::move(expression);
  return t;
}

void write_project(TagsApi& api, const std::vector<quarn_core::tag_table::TagDef>& tags) {
  api.project.tags(tags);
  api.project.alarms({});
  api.project.history({});
  api.project.oee({});
}

std::vector<std::string> stored_names(const TagsApi& api) {
  std::vector<std::string> names;
  auto tags = quarn_core::record::from_text<std::vector<quarn_core::tag_table::TagDef>>(
      ProjectDir::bytes(api.project.file("tags.json")));
  if (tags)
    for (const auto& t : *tags) names.push_back(t.name);
  return names;
}

}  // namespace halvane_test
