#pragma once
// Unicode default lower-casing: the simple mappings of UnicodeData, the
// unconditional full mappings of SpecialCasing (U+0130 becomes "i" followed by
// U+0307) and the Final_Sigma rule, with no language tailoring. For the rules
// that say ASCII, to_ascii_lower (ascii_case.hpp) stays the one to use.

#include <string>
#include <string_view>

namespace quarn_core::text {

// Never fails: bytes that are not valid UTF-8 become U+FFFD first, as
// to_utf8_lossy replaces them, and the rest is lowered.
[[nodiscard]] std::string unicode_lower(std::string_view s);

// A letter or digit by Unicode: the Alphabetic property, or a numeric
// general category (Nd, Nl, No). Chinese characters are letters.
[[nodiscard]] bool is_letter_or_digit(char32_t c);

// The Unicode version of the linked case data, "15.0" and the like.
[[nodiscard]] std::string unicode_case_version();

}  // namespace quarn_core::text
