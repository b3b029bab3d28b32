#pragma once
// The text operations of auto-binding. ASCII letters and digits carry tag
// names; every other byte separates or is dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_design::autobind {

// The ASCII letters and digits of `text` in order, letters lower-cased.
[[nodiscard]] std::string normalize_ascii(std::string_view text);

// The maximal runs of ASCII letters and digits, lower-cased; no empty token.
[[nodiscard]] std::vector<std::string> tokenize(std::string_view text);

// The maximal runs of ASCII digits as numbers; a run beyond 32 bits is left out.
[[nodiscard]] std::vector<std::uint32_t> digit_runs(std::string_view text);

// The device number of an equipment: the first digit run of the code (when
// present), else of the name, else of the id; the first such run that fits
// 32 bits wins ("P-12A" gives 12, "07" gives 7).
[[nodiscard]] std::optional<std::uint32_t> device_numbers_of(std::optional<std::string_view> code,
                                                             std::string_view name,
                                                             std::string_view id);

// Whether a digit run of `text` is n, or n zero-padded to two digits: "03"
// matches 3, "003" does not.
[[nodiscard]] bool device_number_matches(std::string_view text, std::uint32_t n);

// The quantity row of a label or description and an engineering unit: the
// first row one of whose words the lower-cased text includes, else the first
// row listing exactly the trimmed, lower-cased unit.
[[nodiscard]] std::optional<std::size_t> quantity_keywords(std::string_view text,
                                                           std::string_view unit);

// The same over text that is already lower-cased.
[[nodiscard]] std::optional<std::size_t> quantity_keywords_lowered(std::string_view lowered_text,
                                                                   std::string_view unit);

}  // namespace quarn_design::autobind
