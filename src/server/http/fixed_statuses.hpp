#pragma once
// The statuses a route answers whatever the cause of its failure, and so the
// only literal statuses given to error_reply in the server; every other
// failure is answered by its kind (status_of). A test holds this table
// against the route table and against the source tree.

#include <array>
#include <string_view>

#include "server/http/method.hpp"

namespace halvane::http {

struct FixedStatus {
  Method method = Method::other;
  // As the route table writes it; empty for every route without a handler.
  std::string_view pattern;
  unsigned status = 0;
  // The file below src/server/ that answers it.
  std::string_view source;
  std::string_view reason;
};

inline constexpr std::array kFixedStatuses = {
    FixedStatus{Method::other, "", 501, "routes/router.cpp",
                "a route whose handler is not built yet: nothing was tried, so no kind applies"},
};

}  // namespace halvane::http
