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
    FixedStatus{Method::post, "/push/in/precheck", 400, "push_api/receive_endpoints.cpp",
                "a received package the precheck refused, whatever the cause"},
    FixedStatus{Method::post, "/push/targets", 400, "push_api/target_endpoints.cpp",
                "a new push target whose list could not be saved, as every refusal of the add"},
    FixedStatus{Method::post, "/push/targets/{id}/hello", 502, "push_api/target_endpoints.cpp",
                "the peer failed or refused, whatever the cause"},
    FixedStatus{Method::post, "/push/out/precheck", 502, "push_api/target_endpoints.cpp",
                "the packing, the peer or its reply failed, whatever the cause"},
    FixedStatus{Method::post, "/push/out/apply", 502, "push_api/target_endpoints.cpp",
                "the peer failed or refused, whatever the cause"},
    FixedStatus{Method::post, "/push/out/undo", 502, "push_api/target_endpoints.cpp",
                "the peer failed or refused, whatever the cause"},
};

}  // namespace halvane::http
