#pragma once
// A check of TOML text before toml++ 3.3.0 reads it. That version's test for
// non-ASCII white space ends in an unreachable branch for the code points of
// three blocks (U+00A1–U+0499, U+2C5E–U+3057 and U+FB26–U+FEFE, less the
// white space U+3000 and U+FEFF that it knows), which is undefined behaviour
// inside the library wherever it asks (between tokens, after a value or a bare
// key, after a backslash in a multi-line basic string); a later release
// mends it. Such a character is harmless in a comment or inside a string, so
// only the places where the reader would ask are refused. Pure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::text {

struct TomlTrap {
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // from 1, in code points
  char32_t code_point = 0;
};

// The first such character where the reader would test it, or none. Bytes
// that are not UTF-8 are passed over: the reader refuses them itself.
[[nodiscard]] std::optional<TomlTrap> toml_reader_trap(std::string_view text);

// "the character U+XXXX cannot stand here at line L column C: …" for a
// configuration error.
[[nodiscard]] std::string toml_trap_message(const TomlTrap& trap);

}  // namespace halvane::text
