#pragma once
// The JSON body of a refusal the endpoints answer, {"error":"<message>"}, and
// the message read back from a reply.

#include <string>
#include <string_view>

#include "server/support/router_harness.hpp"

namespace halvane_test {

std::string error_body(std::string_view message);

// The "error" member of the reply's JSON body, or the whole body when it is no JSON object.
std::string error_of(const HttpReply& r);

}  // namespace halvane_test
