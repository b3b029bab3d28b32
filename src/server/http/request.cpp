/*
 * Splits a request target once, at construction, into offsets from which path and query cut views
 * on demand; those views last only as long as the request's own target text.
 */
#include "server/http/request.hpp"

namespace halvane::http {

std::optional<std::string_view> PathParams::get(std::string_view name) const {
  for (const auto& [n, v] : items_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

void PathParams::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

// The method is looked up before its text is moved away, which relies on method_ being declared
// before method_text_.
Request::Request(std::string method, std::string target, HeaderMap headers)
    : method_(method_from_text(method)),
      method_text_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)) {
  split_target();
}

void Request::split_target() {
  const std::string_view t = target_;
  std::size_t begin = 0;
  // Absolute form ("http://host/path?q"): the path starts after the authority.
  if (!t.empty() && t.front() != '/') {
    if (const auto scheme = t.find("://"); scheme != std::string_view::npos) {
      const auto start = t.find_first_of("/?", scheme + 3);
      begin = start == std::string_view::npos ? t.size() : start;
    }
  }
  const auto q = t.find('?', begin);
  path_begin_ = begin;
  path_end_ = q == std::string_view::npos ? t.size() : q;
  query_at_ = q == std::string_view::npos ? std::string::npos : q + 1;
}

std::string_view Request::path() const {
  if (path_begin_ == path_end_) return "/";
  return std::string_view(target_).substr(path_begin_, path_end_ - path_begin_);
}

std::optional<std::string_view> Request::query() const {
  // A target ending in "?" has a query that is present but empty.
  if (query_at_ == std::string::npos) return std::nullopt;
  return std::string_view(target_).substr(query_at_);
}

}  // namespace halvane::http
