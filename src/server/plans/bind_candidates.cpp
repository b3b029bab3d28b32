/*
 * Collects candidates in a map keyed by name, so duplicates are settled on insertion and the map's
 * order becomes the order of the result. The tag table goes in first, and gateway points then fill
 * only names that are still free. Each early exit returns what the table gave, so a skipped or
 * offline gateway never costs the caller the table's tags.
 */
#include "server/plans/bind_candidates.hpp"

#include <map>
#include <string_view>
#include <utility>

#include "collect/realtime/driver_calls.hpp"
#include "core/async/run_blocking.hpp"
#include "core/record/words.hpp"
#include "core/text/white_space.hpp"
#include "server/app_state.hpp"
#include "server/project/project_files.hpp"
#include "server/runtime/runtime_reads.hpp"

namespace halvane::plans {

namespace {

using Candidates = std::map<std::string, BindCandidate, std::less<>>;

std::vector<BindCandidate> sorted(Candidates&& by_name) {
  std::vector<BindCandidate> out;
  out.reserve(by_name.size());
  for (auto& [name, candidate] : by_name) out.push_back(std::move(candidate));
  return out;
}

Candidates table_candidates(std::vector<quarn_core::tag_table::TagDef> tags) {
  Candidates out;
  for (auto& tag : tags) {
    BindCandidate c{.tag = tag.name,
                    .desc = std::move(tag.desc),
                    .group = std::move(tag.group),
                    .unit = std::move(tag.unit),
                    .data_type = std::string(quarn_core::record::word_of(tag.data_type)),
                    .source = "tag_table"};
    // The candidate above took a copy of the name, which leaves tag.name intact to be moved into
    // the key here.
    out.insert_or_assign(std::move(tag.name), std::move(c));
  }
  return out;
}

}  // namespace

quarn_core::Async<std::vector<BindCandidate>> bind_candidates(const AppState& state,
                                                              std::optional<std::string> ulto_url,
                                                              bool include_ulto) {
  // The load is handed to run_blocking because it reads files. The lambda holds data_dir by
  // reference, so state must outlive this await.
  auto tags = co_await quarn_core::run_blocking(
      [&dir = state.data_dir] { return project::load_tags(dir); });
  Candidates by_name = table_candidates(tags ? std::move(*tags) : decltype(tags)::value_type{});
  if (!include_ulto) co_return sorted(std::move(by_name));

  std::string address;
  // A given address of only spaces trims to empty and so falls through to the configured one, just
  // like an absent address.
  if (ulto_url) address = quarn_core::text::trim(*ulto_url);
  if (address.empty()) address = runtime::collect_config(*state.runtime).ulto_url;
  if (quarn_core::text::trim(address).empty()) co_return sorted(std::move(by_name));

  quarn_collect::realtime::UltoProbeResult probe =
      co_await quarn_collect::realtime::probe_ulto(address);
  if (!probe.online) co_return sorted(std::move(by_name));
  for (auto& point : probe.tags) {
    // Tested before anything is moved out of the point. With T1 in the table and T1, T2, T2 from
    // the gateway, T1 keeps its table entry, the first T2 is added and the second is skipped.
    if (by_name.contains(point.tag)) continue;
    BindCandidate c{.tag = point.tag,
                    .desc = std::move(point.desc),
                    .group = std::move(point.device),
                    .unit = {},
                    .data_type = std::move(point.data_type),
                    .source = "ulto"};
    by_name.emplace(std::move(point.tag), std::move(c));
  }
  co_return sorted(std::move(by_name));
}

}  // namespace halvane::plans
