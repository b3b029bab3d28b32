/*
 * Converts between methods and their names through one table, so both directions agree.
 */
#include "server/http/method.hpp"

#include <array>
#include <utility>

namespace halvane::http {
namespace {

constexpr std::array<std::pair<Method, std::string_view>, 9> kNames{{
    {Method::get, "GET"},
    {Method::head, "HEAD"},
    {Method::post, "POST"},
    {Method::put, "PUT"},
    {Method::patch, "PATCH"},
    {Method::delete_, "DELETE"},
    {Method::options, "OPTIONS"},
    {Method::connect, "CONNECT"},
    {Method::trace, "TRACE"},
}};

}  // namespace

// "get" in lower case gives `other`, as does an empty text.
Method method_from_text(std::string_view text) {
  // Methods are case-sensitive tokens.
  for (const auto& [m, name] : kNames) {
    if (name == text) return m;
  }
  return Method::other;
}

std::string_view method_text(Method m) {
  for (const auto& [k, name] : kNames) {
    if (k == m) return name;
  }
  // `other` has no row in the table, so it ends here; Request::method_text still has the text as
  // received.
  return {};
}

}  // namespace halvane::http
