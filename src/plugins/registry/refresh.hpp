#pragma once
// Bringing the cached indexes of the sources up to date: one fetch per
// source, the official index kept only with its signature, and the outcome
// of every fetch recorded in the source list.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/async/async.hpp"
#include "plugins/registry/sources.hpp"

namespace quarn_plugins::registry {

inline constexpr std::chrono::milliseconds kIndexRequestTimeout{8'000};
inline constexpr std::uint64_t kMaxIndexBytes = 2'097'152;
inline constexpr std::uint64_t kMaxSignatureBytes = 4'096;
// An index older than this is fetched again.
inline constexpr std::int64_t kStaleAfterMs = 1'800'000;
inline constexpr std::string_view kIndexSignaturePrefix = "HLVN-PLUGIN-INDEX-V1\n";

// Fetches the source's index (and, for the official source, its signature),
// stores it as the source's cached index and gives the source with the
// outcome recorded. Never fails: a failure ends up in `last_error`, and the
// old cache, counts and name stay.
[[nodiscard]] quarn_core::Async<Source> fetch_index(Source source, PluginPaths paths,
                                                    Surroundings around = Surroundings::process());

// Fetches every enabled source that is due (never synced, stale, without a
// cache file, or any with `force`) all at once, then merges the outcomes by
// id into the list as it stands afterwards and saves it. Gives the list.
// The list's lock is held only for the merge, never across the fetches.
[[nodiscard]] quarn_core::Async<std::vector<Source>> refresh_all(
    PluginPaths paths, bool force, Surroundings around = Surroundings::process());

}  // namespace quarn_plugins::registry
