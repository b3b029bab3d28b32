#include "agent/store/session_title.hpp"

#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::store {

namespace text = quarn_core::text;

namespace {

// Whether a white-space character starts at the front of `s`.
bool starts_with_white_space(std::string_view s) { return text::trim_start(s).size() != s.size(); }

}  // namespace

std::string session_title(std::string_view input) {
  std::string joined;
  std::string_view rest = text::trim_start(input);
  while (!rest.empty()) {
    // A continuation byte never starts a character, so stepping byte-wise
    // finds the same boundaries as stepping by characters.
    std::size_t end = 1;
    while (end < rest.size() && !starts_with_white_space(rest.substr(end))) ++end;
    if (!joined.empty()) joined += ' ';
    joined.append(rest.substr(0, end));
    rest = text::trim_start(rest.substr(end));
  }
  if (joined.empty()) return std::string(kNewSessionTitle);
  if (text::count_chars(joined) <= kTitleMaxChars) return joined;
  std::string cut(text::cut_chars(joined, kTitleMaxChars));
  cut += "…";
  return cut;
}

}  // namespace quarn_agent::store
