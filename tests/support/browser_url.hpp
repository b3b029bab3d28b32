#pragma once
// A browser's reading of an address, as an independent oracle for URL code:
// Node's WHATWG URL run as a child process. None when Node is not on PATH
// (callers skip) and, through `failed`, when Node refuses the address.

#include <optional>
#include <string>

namespace halvane_test {

struct BrowserHref {
  bool node_found = false;
  std::optional<std::string> href;  // none: the browser's parser failed
};

[[nodiscard]] BrowserHref browser_href(const std::string& text, const std::string& base = "");

}  // namespace halvane_test
