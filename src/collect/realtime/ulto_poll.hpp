#pragma once
// The legacy gateway mode's part of a collection tick: which tags each screen
// wants from the gateway, and (as RealtimeStore::apply_ulto_poll) how one
// read of them becomes the screen's snapshot.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "collect/realtime/realtime_store.hpp"
#include "core/screen/screen.hpp"

namespace quarn_collect::realtime {

using TagNameSet = std::set<std::string, std::less<>>;

// The trimmed tags of every unit and link point of `screen`, in byte order
// without repeats, leaving out blank tags and the `excluded` names (compared
// exactly). Unit status tags are not among them.
[[nodiscard]] std::vector<std::string> screen_ulto_tags(const quarn_core::screen::Screen& screen,
                                                        const TagNameSet& excluded);

}  // namespace quarn_collect::realtime
