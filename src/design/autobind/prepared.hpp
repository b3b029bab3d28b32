#pragma once
// The scorers split into what depends on the candidate alone, on the point or
// unit alone, and on the pair: a whole-screen run works out each side once per
// call instead of once per pair, with the same results.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "design/autobind/candidate.hpp"
#include "design/autobind/records.hpp"
#include "design/autobind/vocabulary.hpp"

namespace quarn_design::autobind::detail {

using QuantityRows = std::bitset<kQuantityTable.size()>;
using ClassRows = std::bitset<kDeviceClassTable.size()>;
using DirectionWords = std::bitset<2 * kDirectionPairs.size()>;  // first, second of each pair

// Views into the candidate, which outlives its prepared form.
struct PreparedCandidate {
  const BindCandidate* candidate = nullptr;
  std::string ascii_tag;  // normalize_ascii(tag)
  std::string lower_tag;
  std::string lower_desc;
  std::string lower_combined;  // of tag + " " + desc + " " + group
  std::string lower_unit;      // trimmed
  std::vector<std::string> tokens;
  std::optional<std::size_t> quantity;        // of desc and unit
  bool has_numbers = false;                   // a digit run in tag or desc that fits 32 bits
  std::vector<std::string_view> digit_texts;  // every digit run of tag and desc, as written
  bool status_sense = false;                  // a status word in desc or among the tokens
  QuantityRows desc_quantity_words;           // rows with a word in the lower-cased desc
  QuantityRows token_abbreviations;           // rows with an abbreviation among the tokens
  ClassRows combined_class_words;             // rows with a word in the combined text as written
  ClassRows desc_class_words;                 // rows with a word in desc as written
  ClassRows token_classes;                    // rows with a class abbreviation among the tokens
  DirectionWords combined_directions;         // direction words in the combined text
};

[[nodiscard]] PreparedCandidate prepare_candidate(const BindCandidate& c);

struct PreparedPoint {
  PointContext point;
  std::string ascii_id;    // normalize_ascii(id)
  std::string lower_unit;  // trimmed
  std::optional<std::size_t> quantity;
  std::string_view trimmed_label;
  std::string_view trimmed_owner_name;
  std::optional<std::uint32_t> number;
  std::string number_text;                // the number in decimal
  std::string number_padded;              // "0" and the digit for one digit, else empty
  std::optional<std::string> lower_code;  // present and not empty
  ClassRows owner_classes;                // rows with a word in the owner name
  DirectionWords named_directions;        // direction words in the owner name or label
};

[[nodiscard]] PreparedPoint prepare_point(const PointContext& p);

[[nodiscard]] std::optional<CandidateScore> score_point(const PreparedPoint& p,
                                                        const PreparedCandidate& c);

struct PreparedUnit {
  UnitContext unit;
  std::string_view trimmed_name;
  std::string ascii_id;
  std::optional<std::uint32_t> number;
  std::string number_text;
  std::string number_padded;
  ClassRows name_classes;
};

[[nodiscard]] PreparedUnit prepare_unit(const UnitContext& u);

[[nodiscard]] std::optional<StatusScore> score_status(const PreparedUnit& u,
                                                      const PreparedCandidate& c);

}  // namespace quarn_design::autobind::detail
