#pragma once
// Which addresses the plugin sources (and the updater) may touch at all:
// https everywhere, plain http only for hosts on this machine or the local
// network, never an account in the address. Plain http is judged by the host
// as written, not by what it resolves to.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/url/web_url.hpp"

namespace quarn_plugins::registry {

struct CheckedUrl {
  std::string url;  // the browser's serialisation: what callers store and show
  bool insecure = false;  // plain http
  quarn_core::url::WebUrl parsed;
};

// The address rule over a typed or stored address; blanks at both ends are
// ignored, messages quote the text as given. Refusals are invalid_input.
[[nodiscard]] quarn_core::Result<CheckedUrl> check_url(std::string_view text);

// `reference` (a zip or icon address of an index entry, trimmed) taken
// relative to the index address, then checked like any address: a package may
// sit on another host than its index, and an https index may point to a
// package on a local http host, which is then insecure itself.
[[nodiscard]] quarn_core::Result<CheckedUrl> resolve(std::string_view index_url,
                                                     std::string_view reference);

// True for the hosts that plain http may reach: this machine and the local
// network, by the name or address as written.
[[nodiscard]] bool is_local_host(const quarn_core::url::WebUrl& url);

// Redirects followed at most in one request: the fifth is refused, so five
// addresses are requested in all.
inline constexpr std::size_t kMaxRequestedInChain = 5;

// The redirect rule, for every client that follows redirects itself: whether
// `target` may be requested after the addresses in `requested` (the first
// request included). A refusal is kind forbidden.
[[nodiscard]] quarn_core::Status check_redirect(std::string_view target,
                                                const std::vector<std::string>& requested);

}  // namespace quarn_plugins::registry
