/*
 * Works out what a batch rename would give, without applying it. One walk over the project's
 * references first fills a count per requested name. The names are then taken in request order,
 * rebuilt by replacement, prefix and suffix, and checked against the table and against the names
 * planned earlier in the batch. A refused item keeps its message and clears the overall flag while
 * the loop goes on, so the result has an entry for every requested name.
 */
#include "tags/batch/rename_plan.hpp"

#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "core/text/white_space.hpp"
#include "tags/refs/reference_walk.hpp"
#include "tags/validate/tag_rules.hpp"

namespace quarn_tags::batch {

namespace {

using quarn_core::tag_table::TagDef;

// Every non-overlapping occurrence of `find` (not empty), left to right.
std::string replace_all(std::string_view s, std::string_view find, std::string_view replace) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = s.find(find); at != std::string_view::npos; at = s.find(find, from)) {
    out.append(s.substr(from, at - from)).append(replace);
    // The search resumes behind the match in the source, so inserted text is not searched again:
    // "aaa" with "aa" replaced by "a" gives "aa".
    from = at + find.size();
  }
  out.append(s.substr(from));
  return out;
}

}  // namespace

BatchRenamePreview preview_batch_rename_all(
    const quarn_core::tag_table::BatchRenameRequest& request,
    const quarn_core::project::ProjectView& view) {
  using quarn_core::text::trim;
  BatchRenamePreview out;
  if (request.names.empty()) return out;

  // One pass over every place, counting only the requested names: the plan
  // shows counts, never the references themselves.
  std::map<std::string_view, std::uint64_t, std::less<>> ref_counts;
  for (const std::string& n : request.names) ref_counts.emplace(n, 0);
  refs::detail::walk_references(view,
                                [&](std::string_view name, auto&& /*make*/) {
                                  auto it = ref_counts.find(name);
                                  if (it != ref_counts.end()) ++it->second;
                                });

  const std::set<std::string_view, std::less<>> selected(request.names.begin(),
                                                          request.names.end());
  std::set<std::string_view, std::less<>> existing;
  for (const TagDef& t : view.tags) existing.insert(t.name);
  std::set<std::string, std::less<>> planned;

  const std::string_view prefix = trim(request.prefix);
  const std::string_view suffix = trim(request.suffix);
  out.items.reserve(request.names.size());
  for (const std::string& old_name : request.names) {
    BatchRenamePreviewItem& item = out.items.emplace_back();
    item.old_name = old_name;
    if (!existing.contains(old_name)) {
      item.new_name = old_name;
      item.error = "源变量不存在";
      out.ok = false;
      continue;
    }
    // An empty search text must not reach replace_all: it would match at the same position
    // forever.
    const std::string base =
        request.find.empty() ? old_name : replace_all(old_name, request.find, request.replace);
    item.new_name.reserve(prefix.size() + base.size() + suffix.size());
    item.new_name.append(prefix).append(base).append(suffix);
    // The lookup cannot miss, since every requested name was entered before the walk.
    item.ref_count = ref_counts.find(old_name)->second;

    // Names the batch frees (selected ones) are not taken: a batch may swap.
    const bool taken = existing.contains(item.new_name) && !selected.contains(item.new_name);
    if (auto admitted = validate::admit_new_name(old_name, item.new_name, taken); !admitted) {
      item.error = admitted.error().message();
    } else if (planned.contains(item.new_name)) {
      // A name requested twice ends here on its second turn, as both turns build the same new
      // name.
      item.error = "批量改名后出现重名冲突";
    } else {
      planned.insert(item.new_name);
    }
    if (item.error) out.ok = false;
    out.total_refs_affected += item.ref_count;
  }
  return out;
}

}  // namespace quarn_tags::batch
