/*
 * Ties actions to their kind words by position, the variant's index being the index of the word.
 */
#include "server/plans/persisted_action.hpp"

#include <utility>

#include "core/record/read.hpp"

namespace halvane::plans {

namespace record = quarn_core::record;

std::string_view kind_word(const PersistedAction& action) {
  static constexpr auto words = record::tagged_table_of<PersistedAction>.words();
  return words[action.index()];
}

record::DecodeResult<PersistedAction> read_persisted_action(std::string_view text) {
  return record::from_text<PersistedAction>(text);
}

record::DecodeResult<std::size_t> read_plan_action_word(quarn_core::json::Value value) {
  record::ValueSource src(value);
  std::size_t index = record::no_word;
  // The index counts over all of kPlanActionWords, so it can be 10 or higher for kinds that have
  // no stored action.
  if (auto st = src.read_identifier(kPlanActionWords, index); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return index;
}

}  // namespace halvane::plans
