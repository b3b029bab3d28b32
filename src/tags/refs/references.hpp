#pragma once
// Every place of a project that uses a tag name, and the impact of deleting or
// renaming one tag. Pure functions over the caller's view: nothing is loaded,
// saved or kept. Stored names are compared trimmed; a caller's name as given.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/project/project_view.hpp"
#include "tags/refs/tag_reference.hpp"

namespace quarn_tags::refs {

// Tag name -> its references in place order, names in byte order. A name has
// a key only when something uses it, whether or not the table holds the tag.
using ReferenceIndex = std::map<std::string, std::vector<TagReference>, std::less<>>;

// Rebuilt from scratch on every call; a formula that does not parse adds
// nothing. Never fails.
[[nodiscard]] ReferenceIndex collect_all_references(const quarn_core::project::ProjectView& view);

// Blocked while `name`, looked up exactly as given, has references. Whether
// the tag exists is not checked.
[[nodiscard]] ImportRowAction inspect_delete_all(std::string_view name,
                                                 const quarn_core::project::ProjectView& view);

// The new name is trimmed first; blocked when it breaks the name rule or names
// another existing tag, else the references of `old_name` a rename rewrites.
// Renaming a tag to its own name is not blocked.
[[nodiscard]] ImportRowAction inspect_rename_all(std::string_view old_name, std::string_view new_name,
                                                 const quarn_core::project::ProjectView& view);

}  // namespace quarn_tags::refs
