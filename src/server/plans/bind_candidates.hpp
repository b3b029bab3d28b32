#pragma once
// The tags a screen's points may be bound to: the project's tag table and,
// when asked, the read-only points the field gateway offers. The auto-binding
// tool and the preview of an auto-bind plan rate them against the points.

#include <optional>
#include <string>
#include <vector>

#include "core/async/async.hpp"
#include "design/autobind/candidate.hpp"

namespace halvane {
struct AppState;
}

namespace halvane::plans {

// `tag` is the candidate's name; `source` is "tag_table" or "ulto".
using BindCandidate = quarn_design::autobind::BindCandidate;

// Every table tag (a later tag of the same name replaces an earlier one),
// then with `include_ulto` the gateway points no table tag or earlier point
// already names, all in byte order of the name. The gateway is `ulto_url`
// when it is not blank, else the configured address; a blank address or a
// gateway that is not online adds nothing. A table that does not load counts
// as empty. Never fails; takes no lock.
[[nodiscard]] quarn_core::Async<std::vector<BindCandidate>> bind_candidates(
    const AppState& state, std::optional<std::string> ulto_url, bool include_ulto);

}  // namespace halvane::plans
