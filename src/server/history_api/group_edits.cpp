// The three edits of project/history.json. Each decodes its request first,
// then holds the project lock from its first read until the reply is built, so
// no two edits load the same list.

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/async/run_blocking.hpp"
#include "history/history_store/default_groups.hpp"
#include "server/api/extract/json_body.hpp"
#include "server/app_state.hpp"
#include "server/history_api/history_api.hpp"
#include "server/http/error_body.hpp"
#include "server/http/request.hpp"
#include "server/http/typed_reply.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/async_semaphore.hpp"
#include "server/runtime/collect_runtime.hpp"

namespace halvane::history_api {
namespace {

namespace hs = quarn_history::history_store;
using Groups = std::vector<HistoryGroup>;

http::Response failure(const quarn_core::Error& e) { return http::error_reply(500, e.message()); }

http::Response not_found(std::string_view id) {
  return http::error_reply(404, fmt::format("找不到归档组：{}", id));
}

std::string path_id(const http::Request& request) {
  return std::string(request.param("id").value_or(""));
}

// The checks against the tag table's names; a table that does not read
// leaves the names unchecked. None when the group passes.
std::optional<http::Response> refusal(const std::filesystem::path& data_dir,
                                      const HistoryGroup& group) {
  hs::TextSet known;
  if (auto tags = project::load_tags(data_dir)) {
    for (auto& t : *tags) known.insert(std::move(t.name));
  }
  std::vector<std::string> problems = hs::validate_history_group(group, known);
  if (problems.empty()) return std::nullopt;
  std::string first = problems.front();
  return http::error_reply(400, std::move(first), std::move(problems));
}

Groups::iterator find_group(Groups& groups, std::string_view id) {
  return std::ranges::find(groups, id, &HistoryGroup::id);
}

// Blocking, under the project lock.
http::Response create(const AppState& state, HistoryGroup group) {
  if (auto refused = refusal(state.data_dir, group)) return std::move(*refused);
  auto groups = project::load_history_config(state.data_dir);
  if (!groups) return failure(groups.error());
  if (group.id.empty()) {
    hs::TextSet ids;
    for (const HistoryGroup& g : *groups) ids.insert(g.id);
    group.id = hs::generate_history_group_id(group.name, ids, state.runtime->clock);
  } else if (find_group(*groups, group.id) != groups->end()) {
    return http::error_reply(409, fmt::format("归档组 ID「{}」已存在", group.id));
  }
  groups->push_back(group);
  if (auto saved = project::save_history_config(state.data_dir, *groups, state.runtime->clock);
      !saved)
    return failure(saved.error());
  return http::typed_reply(201, group);
}

http::Response update(const AppState& state, const std::string& id, HistoryGroup group) {
  // The path names the group; whatever id the body carries is dropped.
  group.id = id;
  if (auto refused = refusal(state.data_dir, group)) return std::move(*refused);
  auto groups = project::load_history_config(state.data_dir);
  if (!groups) return failure(groups.error());
  const auto it = find_group(*groups, id);
  if (it == groups->end()) return not_found(id);
  *it = group;
  if (auto saved = project::save_history_config(state.data_dir, *groups, state.runtime->clock);
      !saved)
    return failure(saved.error());
  return http::typed_reply(group);
}

http::Response remove(const AppState& state, const std::string& id) {
  auto groups = project::load_history_config(state.data_dir);
  if (!groups) return failure(groups.error());
  const auto it = find_group(*groups, id);
  if (it == groups->end()) return not_found(id);
  HistoryGroup removed = std::move(*it);
  groups->erase(it);
  // An empty list is saved as such, so the next read does not seed again.
  if (auto saved = project::save_history_config(state.data_dir, *groups, state.runtime->clock);
      !saved)
    return failure(saved.error());
  return http::typed_reply(removed);
}

}  // namespace

quarn_core::Async<http::Response> create_group(const AppState& state, http::Request& request) {
  auto body = co_await api::extract_json<HistoryGroup>(request);
  if (!body) co_return std::move(body.error());
  auto guard = co_await state.project_lock->lock();
  HistoryGroup group = normalize_group(std::move(*body));
  co_return co_await quarn_core::run_blocking([&] { return create(state, std::move(group)); });
}

quarn_core::Async<http::Response> update_group(const AppState& state, http::Request& request) {
  const std::string id = path_id(request);
  auto body = co_await api::extract_json<HistoryGroup>(request);
  if (!body) co_return std::move(body.error());
  auto guard = co_await state.project_lock->lock();
  HistoryGroup group = normalize_group(std::move(*body));
  co_return co_await quarn_core::run_blocking([&] { return update(state, id, std::move(group)); });
}

quarn_core::Async<http::Response> delete_group(const AppState& state, http::Request& request) {
  const std::string id = path_id(request);
  auto guard = co_await state.project_lock->lock();
  co_return co_await quarn_core::run_blocking([&] { return remove(state, id); });
}

}  // namespace halvane::history_api
