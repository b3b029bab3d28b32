#pragma once
// The history group list of the history settings reply. A single group is
// sent whole through the typed reply builder.

#include <vector>

#include "core/history/group.hpp"
#include "core/record/member.hpp"

namespace halvane::history_api {

// "groups": the groups in the given order, into an open object, each as the
// history file holds it.
template <class Sink>
void write_groups_member(Sink& sink, const std::vector<quarn_core::history::HistoryGroup>& groups) {
  quarn_core::record::member(sink, "groups", groups);
}

}  // namespace halvane::history_api
