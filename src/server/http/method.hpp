#pragma once
// Request methods the router distinguishes; anything else is `other` with its text kept.

#include <string_view>

namespace halvane::http {

enum class Method { get, head, post, put, patch, delete_, options, connect, trace, other };

[[nodiscard]] Method method_from_text(std::string_view text);
// The upper-case name ("GET", ...); empty for `other`.
[[nodiscard]] std::string_view method_text(Method m);

}  // namespace halvane::http
