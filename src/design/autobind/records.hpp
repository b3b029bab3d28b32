#pragma once
// The auto-binding report and its items. The report travels as a JSON value
// (tool results, plan previews: keys in byte order) and as compact text inside
// a stored plan (declared order), and is read back from there through the
// buffered reader; all three come from these tables. The counts are named
// "usize" in messages, the scores "u32".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/fields.hpp"

namespace quarn_design::autobind {

// One candidate as the point scorer rated it.
struct CandidateScore {
  std::string tag;
  std::string desc;
  std::string unit;
  std::uint32_t score = 0;           // 0..100
  std::vector<std::string> reasons;  // in the order the rules fired

  friend bool operator==(const CandidateScore&, const CandidateScore&) = default;
};

// A point with one clear best tag.
struct PointBindSuggestion {
  std::string point_id;
  std::string owner_id;
  std::string owner_name;
  std::string label;
  std::string unit;
  std::optional<std::string> existing_tag;  // the trimmed old tag, only when overwriting
  std::string recommended_tag;
  std::uint32_t score = 0;
  std::vector<std::string> reasons;

  friend bool operator==(const PointBindSuggestion&, const PointBindSuggestion&) = default;
};

// A point whose best candidates are too close to choose between.
struct AmbiguousBindItem {
  std::string point_id;
  std::string owner_id;
  std::string owner_name;
  std::string label;
  std::string unit;
  std::string question;
  std::vector<CandidateScore> candidates;  // best first, at most three when made here

  friend bool operator==(const AmbiguousBindItem&, const AmbiguousBindItem&) = default;
};

// A point left without a recommendation.
struct UnmatchedBindItem {
  std::string point_id;
  std::string owner_id;
  std::string owner_name;
  std::string label;
  std::string unit;
  std::string reason;

  friend bool operator==(const UnmatchedBindItem&, const UnmatchedBindItem&) = default;
};

// A unit's proposed run-status tag.
struct StatusBindSuggestion {
  std::string unit_id;
  std::string unit_name;
  std::optional<std::string> existing_status_tag;  // trimmed, only when overwriting
  std::string recommended_tag;
  std::uint32_t score = 0;
  std::vector<std::string> reasons;

  friend bool operator==(const StatusBindSuggestion&, const StatusBindSuggestion&) = default;
};

struct AutoBindReport {
  std::string screen_id;
  std::size_t total_points = 0;     // unit points and link points
  std::size_t already_bound = 0;    // points whose tag is not blank after trimming
  std::size_t candidate_count = 0;  // length of the candidate list
  std::vector<PointBindSuggestion> matched;
  std::vector<AmbiguousBindItem> ambiguous;
  std::vector<UnmatchedBindItem> unmatched;
  std::vector<StatusBindSuggestion> status_bindings;

  friend bool operator==(const AutoBindReport&, const AutoBindReport&) = default;
};

constexpr auto record_table(std::type_identity<CandidateScore>) {
  namespace r = quarn_core::record;
  using R = CandidateScore;
  return r::table<R>("CandidateScore", r::required("tag", &R::tag), r::required("desc", &R::desc),
                     r::required("unit", &R::unit), r::required("score", &R::score),
                     r::required("reasons", &R::reasons));
}

constexpr auto record_table(std::type_identity<PointBindSuggestion>) {
  namespace r = quarn_core::record;
  using R = PointBindSuggestion;
  return r::table<R>("PointBindSuggestion", r::required("point_id", &R::point_id),
                     r::required("owner_id", &R::owner_id),
                     r::required("owner_name", &R::owner_name), r::required("label", &R::label),
                     r::required("unit", &R::unit), r::optional("existing_tag", &R::existing_tag),
                     r::required("recommended_tag", &R::recommended_tag),
                     r::required("score", &R::score), r::required("reasons", &R::reasons));
}

constexpr auto record_table(std::type_identity<AmbiguousBindItem>) {
  namespace r = quarn_core::record;
  using R = AmbiguousBindItem;
  return r::table<R>("AmbiguousBindItem", r::required("point_id", &R::point_id),
                     r::required("owner_id", &R::owner_id),
                     r::required("owner_name", &R::owner_name), r::required("label", &R::label),
                     r::required("unit", &R::unit), r::required("question", &R::question),
                     r::required("candidates", &R::candidates));
}

constexpr auto record_table(std::type_identity<UnmatchedBindItem>) {
  namespace r = quarn_core::record;
  using R = UnmatchedBindItem;
  return r::table<R>("UnmatchedBindItem", r::required("point_id", &R::point_id),
                     r::required("owner_id", &R::owner_id),
                     r::required("owner_name", &R::owner_name), r::required("label", &R::label),
                     r::required("unit", &R::unit), r::required("reason", &R::reason));
}

constexpr auto record_table(std::type_identity<StatusBindSuggestion>) {
  namespace r = quarn_core::record;
  using R = StatusBindSuggestion;
  return r::table<R>("StatusBindSuggestion", r::required("unit_id", &R::unit_id),
                     r::required("unit_name", &R::unit_name),
                     r::optional("existing_status_tag", &R::existing_status_tag),
                     r::required("recommended_tag", &R::recommended_tag),
                     r::required("score", &R::score), r::required("reasons", &R::reasons));
}

constexpr auto record_table(std::type_identity<AutoBindReport>) {
  namespace r = quarn_core::record;
  using R = AutoBindReport;
  return r::table<R>("AutoBindReport", r::required("screen_id", &R::screen_id),
                     r::required("total_points", &R::total_points).as_count(),
                     r::required("already_bound", &R::already_bound).as_count(),
                     r::required("candidate_count", &R::candidate_count).as_count(),
                     r::required("matched", &R::matched), r::required("ambiguous", &R::ambiguous),
                     r::required("unmatched", &R::unmatched),
                     r::required("status_bindings", &R::status_bindings));
}

}  // namespace quarn_design::autobind
