#pragma once
// The screen count health reports: from the summary cache's kept count while
// it stands, else from one listing on the blocking pool, shared by every
// caller that finds the count due while it runs. Never lists on the caller's
// event loop.

#include <cstddef>
#include <filesystem>

#include "core/async/async.hpp"

namespace halvane::project {

class ScreenSummaryCache;

// The number of screens a listing of `data_dir` returns; a screens folder
// that cannot be listed counts as none. Both arguments must outlive the call.
[[nodiscard]] quarn_core::Async<std::size_t> screen_count(ScreenSummaryCache& cache,
                                                          const std::filesystem::path& data_dir);

}  // namespace halvane::project
