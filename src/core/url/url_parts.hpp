#pragma once
// The small URL rules a browser applies and our two address readers share
// (the strict absolute parse here and the gateway's base address), and the
// plain escape of a path segment that senders of addresses share.

#include <optional>
#include <string>
#include <string_view>

namespace quarn_core::url {

// The schemes a browser treats as special and requires a host for ("file",
// the other special one, may have an empty host).
[[nodiscard]] bool needs_host(std::string_view scheme);

// 80, 443 or 21 for the special schemes that have one.
[[nodiscard]] std::optional<unsigned> default_port(std::string_view scheme);

// The value of one hex digit, -1 for any other character.
[[nodiscard]] int hex_value(char c);

// `text` percent-encoded byte by byte: unreserved bytes (letters, digits and
// "-._~") kept, every other byte "%XX" in upper-case hex. Safe as one path
// segment or query value.
[[nodiscard]] std::string percent_encode(std::string_view text);

// A registered name as a browser keeps it: percent escapes decoded, lower
// case; none when an escape is broken or the decoded name holds a code point
// no domain may hold, or one an RFC parse would refuse when the result is read
// again (", `, { and }). Names beyond ASCII would need IDNA and are refused.
[[nodiscard]] std::optional<std::string> domain_of(std::string_view encoded);

}  // namespace quarn_core::url
