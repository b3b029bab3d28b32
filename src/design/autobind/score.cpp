/*
 * Rates how well a candidate tag fits a point, or serves as a unit's status signal, by adding and
 * subtracting fixed weights. The prepare functions normalise text, cut it into tokens and digit
 * runs and test it against the vocabulary tables; the score functions then combine those results
 * with a few direct text searches. Both sides store table hits under the same row numbers, so
 * classes and quantities are compared by index. A prepared candidate points at its BindCandidate,
 * which must stay alive until scoring is done.
 */
#include "design/autobind/score.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "core/text/ascii_case.hpp"
#include "core/text/unicode_case.hpp"
#include "core/text/white_space.hpp"
#include "design/autobind/prepared.hpp"
#include "design/autobind/text_ops.hpp"

namespace quarn_design::autobind {

namespace detail {

namespace {

using quarn_core::text::trim;
using quarn_core::text::unicode_lower;

// Inclusive: a contained id scores exactly 35 and is kept on that alone.
constexpr int kKeepAtLeast = 35;
// Exclusive: 64 is dropped and 65 is kept.
constexpr int kStatusAbove = 64;

// An empty part matches nothing: a unit without an ASCII id or a name must
// relate to no candidate, not to all of them.
bool includes(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

template <class Words>
bool includes_any(std::string_view text, const Words& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return includes(text, w); });
}

// Quantity abbreviations: one or two characters must be the whole token, a
// longer one may stand anywhere in it.
bool quantity_abbreviation_in(const std::vector<std::string>& tokens, std::string_view abbr) {
  // The whole-token rule keeps "ir" from hitting the token "air", while "temp" is still found in
  // "watertemp1".
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
    return abbr.size() <= 2 ? t == abbr : includes(t, abbr);
  });
}

// Class abbreviations: one character starts a token like "p1" (a digit
// second), a longer one starts the token.
bool class_abbreviation_in(const std::vector<std::string>& tokens, std::string_view abbr) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
    // "p" accepts "p1" and "p12" but neither "pump" nor a bare "p"; the size test comes before the
    // digit is read.
    if (abbr.size() == 1) return t.size() >= 2 && t[0] == abbr[0] && t[1] >= '0' && t[1] <= '9';
    return t.starts_with(abbr);
  });
}

// Bit i holds fn(i), so a bit number is a table row number; Bits must have room for n rows.
template <class Bits, class Fn>
Bits rows_where(std::size_t n, Fn&& fn) {
  Bits b;
  for (std::size_t i = 0; i < n; ++i) b[i] = fn(i);
  return b;
}

template <class Fn>
DirectionWords directions_where(Fn&& named) {
  DirectionWords b;
  for (std::size_t i = 0; i < kDirectionPairs.size(); ++i) {
    // Pair i owns bits 2i and 2i + 1, so the second pair uses bits 2 and 3. score_point reads the
    // same layout.
    b[2 * i] = named(kDirectionPairs[i].first);
    b[2 * i + 1] = named(kDirectionPairs[i].second);
  }
  return b;
}

template <class Fn>
void for_each_digit_run(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // The run is passed as text, not as a number, so leading zeros survive and "003" stays
    // distinct from "3".
    fn(text.substr(start, i - start));
  }
}

// The forms device_number_matches accepts for n.
void number_forms(std::optional<std::uint32_t> n, std::string& text, std::string& padded) {
  // Without a number both strings stay empty. 7 gives "7" and "07"; 12 gives "12" and no padded
  // form.
  if (!n) return;
  text = std::to_string(*n);
  if (text.size() == 1) padded = "0" + text;
}

// device_number_matches over tag and desc, from their runs.
bool number_matches(const PreparedCandidate& c, std::string_view text, std::string_view padded) {
  // Whole runs are compared, so 7 is not found in "P107", whose only run is "107".
  return std::any_of(c.digit_texts.begin(), c.digit_texts.end(), [&](std::string_view run) {
    return run == text || (!padded.empty() && run == padded);
  });
}

// The reasons a scoring gave, held as kinds until the candidate is kept.
enum class Reason : std::uint8_t {
  identity,
  contains_id,
  unit_equal,
  unit_clash,
  quantity_word,
  quantity_abbreviation,
  label_in_desc,
  number_match,
  number_mismatch,
  owner_name,
  device_class,
  device_code,
};

// The optionals are dereferenced unchecked: number reasons are added only when p.number is set,
// and device_code only when lower_code is, which prepare_point fills from a non-empty owner_code.
std::string reason_text(Reason r, const PreparedPoint& p, const BindCandidate& c) {
  const PointContext& pt = p.point;
  switch (r) {
    case Reason::identity:
      return "变量名与测点 ID 精确一致";
    case Reason::contains_id:
      return "变量名包含测点标识";
    case Reason::unit_equal:
      return fmt::format("工程单位一致（{}）", pt.unit);
    case Reason::unit_clash:
      return fmt::format("工程单位量纲冲突（画面 {} vs 候选 {}）", pt.unit, c.unit);
    case Reason::quantity_word:
      return fmt::format("描述命中物理量「{}」", pt.label);
    case Reason::quantity_abbreviation:
      return fmt::format("变量名命中物理量缩写（{}）", pt.label);
    case Reason::label_in_desc:
      return fmt::format("描述包含「{}」", pt.label);
    case Reason::number_match:
      return fmt::format("设备编号 {}# 一致", *p.number);
    case Reason::number_mismatch:
      return fmt::format("设备编号不一致（需要 {}#）", *p.number);
    case Reason::owner_name:
      return fmt::format("归属设备名一致（{}）", pt.owner_name);
    case Reason::device_class:
      return fmt::format("设备类别语义匹配（{}）", pt.owner_name);
    case Reason::device_code:
      return fmt::format("命中设备代号 {}", *pt.owner_code);
  }
  return {};
}

// Each rule fires at most once.
class Reasons {
 public:
  // There is no bounds check. The array has one slot for each of the twelve Reason values, so a
  // rule that could fire twice, or a new Reason, needs a larger array.
  void add(Reason r) { kinds_[size_++] = r; }
  [[nodiscard]] std::vector<std::string> texts(const PreparedPoint& p,
                                               const BindCandidate& c) const {
    std::vector<std::string> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) out.push_back(reason_text(kinds_[i], p, c));
    return out;
  }

 private:
  std::array<Reason, 12> kinds_{};
  std::size_t size_ = 0;
};

}  // namespace

PreparedCandidate prepare_candidate(const BindCandidate& c) {
  PreparedCandidate p;
  // Only the address is stored; both scorers read the original fields through it.
  p.candidate = &c;
  p.ascii_tag = normalize_ascii(c.tag);
  p.lower_tag = unicode_lower(c.tag);
  p.lower_desc = unicode_lower(c.desc);
  // The spaces keep a word from matching across the end of one field and the start of the next.
  const std::string combined = c.tag + " " + c.desc + " " + c.group;
  p.lower_combined = unicode_lower(combined);
  p.lower_unit = unicode_lower(trim(c.unit));
  p.tokens = tokenize(c.tag);
  p.quantity = quantity_keywords_lowered(p.lower_desc, c.unit);
  // digit_runs leaves out runs beyond 32 bits, while digit_texts below keeps them. A tag whose
  // only digits are "4294967296" thus has a run text but no number, and draws no mismatch penalty.
  p.has_numbers = !digit_runs(c.tag + " " + c.desc).empty();
  // Tag and description are scanned apart, so a tag ending in 1 and a description starting with 2
  // never form 12.
  for_each_digit_run(c.tag, [&](std::string_view run) { p.digit_texts.push_back(run); });
  for_each_digit_run(c.desc, [&](std::string_view run) { p.digit_texts.push_back(run); });
  // Description words may stand anywhere, but a tag needs a whole token: "P1_RUN" qualifies
  // through "run", "runtime" does not.
  p.status_sense =
      includes_any(p.lower_desc, kStatusDescWords) ||
      std::any_of(p.tokens.begin(), p.tokens.end(), [](const std::string& t) {
        return std::find(kStatusTokens.begin(), kStatusTokens.end(), t) != kStatusTokens.end();
      });
  // p.quantity names only the first fitting row, whereas these bits mark every row. A description
  // with both 压力 and 温度 can therefore satisfy a point of either quantity.
  p.desc_quantity_words = rows_where<QuantityRows>(kQuantityTable.size(), [&](std::size_t r) {
    return includes_any(p.lower_desc, kQuantityTable[r].words);
  });
  p.token_abbreviations = rows_where<QuantityRows>(kQuantityTable.size(), [&](std::size_t r) {
    const auto& abbrs = kQuantityTable[r].abbreviations;
    return std::any_of(abbrs.begin(), abbrs.end(),
                       [&](std::string_view a) { return quantity_abbreviation_in(p.tokens, a); });
  });
  // These bits include the group and serve score_point. score_status uses the description bits
  // below, so a group name cannot give a unit its class match.
  p.combined_class_words = rows_where<ClassRows>(kDeviceClassTable.size(), [&](std::size_t r) {
    return includes_any(combined, kDeviceClassTable[r].words);
  });
  p.desc_class_words = rows_where<ClassRows>(kDeviceClassTable.size(), [&](std::size_t r) {
    return includes_any(c.desc, kDeviceClassTable[r].words);
  });
  p.token_classes = rows_where<ClassRows>(kDeviceClassTable.size(), [&](std::size_t r) {
    const auto& abbrs = kDeviceClassTable[r].abbreviations;
    return std::any_of(abbrs.begin(), abbrs.end(),
                       [&](std::string_view a) { return class_abbreviation_in(p.tokens, a); });
  });
  p.combined_directions =
      directions_where([&](std::string_view w) { return includes(combined, w); });
  return p;
}

PreparedPoint prepare_point(const PointContext& pc) {
  PreparedPoint p;
  p.point = pc;
  p.ascii_id = normalize_ascii(pc.id);
  p.lower_unit = unicode_lower(trim(pc.unit));
  p.quantity = quantity_keywords(pc.label, pc.unit);
  p.trimmed_label = trim(pc.label);
  p.trimmed_owner_name = trim(pc.owner_name);
  // The code is asked first: code "P-07" with name "3号泵" gives 7, kept as "7" and "07".
  p.number = device_numbers_of(pc.owner_code, pc.owner_name, pc.owner_id);
  number_forms(p.number, p.number_text, p.number_padded);
  // An empty code leaves lower_code unset, which switches the device code rule off.
  if (pc.owner_code && !pc.owner_code->empty()) p.lower_code = unicode_lower(*pc.owner_code);
  p.owner_classes = rows_where<ClassRows>(kDeviceClassTable.size(), [&](std::size_t r) {
    return includes_any(pc.owner_name, kDeviceClassTable[r].words);
  });
  // Owner name and label both count, so both sides of a pair can be set at once.
  p.named_directions = directions_where(
      [&](std::string_view w) { return includes(pc.owner_name, w) || includes(pc.label, w); });
  return p;
}

// The sum stays unclamped until the end, so penalties act on the full total: 75 for identity, 20
// for the unit and 36 for the quantity word make 131, and a number mismatch leaves 91, not 60.
std::optional<CandidateScore> score_point(const PreparedPoint& p, const PreparedCandidate& pc) {
  const BindCandidate& c = *pc.candidate;
  int s = 0;
  Reasons reasons;

  // 1. Identity.
  if (!p.ascii_id.empty() && p.ascii_id == pc.ascii_tag) {
    s = 75;
    reasons.add(Reason::identity);
  } else if (p.ascii_id.size() >= 4 && includes(pc.ascii_tag, p.ascii_id)) {
    // Shorter ids are not searched for inside a tag, since "p1" would also hit "p12speed".
    s = 35;
    reasons.add(Reason::contains_id);
  }

  // 2. Engineering unit.
  if (!p.lower_unit.empty() && !pc.lower_unit.empty()) {
    if (p.lower_unit == pc.lower_unit) {
      s += 20;
      reasons.add(Reason::unit_equal);
    } else if (p.quantity && pc.quantity && *p.quantity != *pc.quantity) {
      // Differing units alone cost nothing: MPa against kPa is the same quantity row. The penalty
      // needs both quantities known and different.
      s -= 45;
      reasons.add(Reason::unit_clash);
    }
  }

  // 3. Quantity.
  if (p.quantity) {
    const std::size_t q = *p.quantity;
    // The word outranks the abbreviation and only one of them scores. A candidate that shares the
    // quantity through its unit alone gains nothing here and loses nothing.
    if (pc.desc_quantity_words[q]) {
      s += 36;
      reasons.add(Reason::quantity_word);
    } else if (pc.token_abbreviations[q]) {
      s += 30;
      reasons.add(Reason::quantity_abbreviation);
    } else if (pc.quantity && *pc.quantity != q) {
      // This adds to a unit clash: -45 and -35 together take 80, which sinks even an identity
      // match from 75 to -5. No reason is recorded for this step.
      s -= 35;
    }
  } else if (!p.trimmed_label.empty() && includes(c.desc, p.trimmed_label)) {
    // Reached only when neither the label nor the unit gave a quantity row; the label itself is
    // then sought as written.
    s += 36;
    reasons.add(Reason::label_in_desc);
  }

  // 4. Device number; a candidate without any number is left alone.
  if (p.number) {
    // One equal run in the tag or description is enough, even if other runs differ.
    if (number_matches(pc, p.number_text, p.number_padded)) {
      s += 24;
      reasons.add(Reason::number_match);
    } else if (pc.has_numbers) {
      s -= 40;
      reasons.add(Reason::number_mismatch);
    }
  }

  // 5. Owner name; when found, class, direction and code are not looked at.
  if (!p.trimmed_owner_name.empty() &&
      (includes(c.desc, p.trimmed_owner_name) || includes(c.group, p.trimmed_owner_name))) {
    s += 26;
    reasons.add(Reason::owner_name);
  } else {
    // 6. Device class: the first row the owner name names and the candidate shows.
    bool class_matched = false;
    for (std::size_t r = 0; r < kDeviceClassTable.size(); ++r) {
      if (!p.owner_classes[r]) continue;
      if (pc.combined_class_words[r] || pc.token_classes[r]) {
        s += 18;
        reasons.add(Reason::device_class);
        class_matched = true;
        // Stops after one row, so an owner name that fits several classes earns 18 only once.
        break;
      }
    }
    // 7. Direction pairs, without a reason.
    for (std::size_t i = 0; i < kDirectionPairs.size(); ++i) {
      const std::size_t a = 2 * i;
      const std::size_t b = 2 * i + 1;
      // If the point names both sides, the first decides. With 进水 named, a candidate showing 进水
      // gains 12 even if it also shows 出水, one showing only 出水 loses 30, and one showing neither
      // is unchanged.
      if (p.named_directions[a]) {
        if (pc.combined_directions[a]) {
          s += 12;
        } else if (pc.combined_directions[b]) {
          s -= 30;
        }
      } else if (p.named_directions[b]) {
        if (pc.combined_directions[b]) {
          s += 12;
        } else if (pc.combined_directions[a]) {
          s -= 30;
        }
      }
    }
    // 8. Device code, only when no class matched.
    if (!class_matched && p.lower_code && includes(pc.lower_combined, *p.lower_code)) {
      s += 20;
      reasons.add(Reason::device_code);
    }
  }

  // 9. Dropped below the floor, then clamped.
  if (s < kKeepAtLeast) return std::nullopt;
  // Only the upper end needs a clamp: s is at least 35 here, so the cast cannot wrap a negative
  // value.
  return CandidateScore{c.tag, c.desc, c.unit, static_cast<std::uint32_t>(std::min(s, 100)),
                        reasons.texts(p, c)};
}

PreparedUnit prepare_unit(const UnitContext& uc) {
  PreparedUnit u;
  u.unit = uc;
  u.trimmed_name = trim(uc.name);
  u.ascii_id = normalize_ascii(uc.id);
  u.number = device_numbers_of(uc.code, uc.name, uc.id);
  number_forms(u.number, u.number_text, u.number_padded);
  u.name_classes = rows_where<ClassRows>(kDeviceClassTable.size(), [&](std::size_t r) {
    return includes_any(uc.name, kDeviceClassTable[r].words);
  });
  return u;
}

std::optional<StatusScore> score_status(const PreparedUnit& u, const PreparedCandidate& pc) {
  const BindCandidate& c = *pc.candidate;
  // 1. Status sense.
  if (!pc.status_sense) return std::nullopt;
  // The type name is compared without regard to ASCII case. The ten points decide whether a class
  // match suffices: 50 + 20 is kept, 40 + 20 is not.
  const bool discrete = quarn_core::text::ascii_iequals(c.data_type, "bool") ||
                        quarn_core::text::ascii_iequals(c.data_type, "int");
  int s = discrete ? 50 : 40;
  std::vector<std::string> reasons{"命中运行状态信号语义"};

  // 2. Device number; a contradiction drops the candidate.
  if (u.number) {
    if (number_matches(pc, u.number_text, u.number_padded)) {
      s += 32;
      reasons.push_back(fmt::format("设备编号 {}# 一致", *u.number));
    } else if (pc.has_numbers) {
      // Unlike score_point, which subtracts 40, a differing number ends the scoring. A candidate
      // without numbers goes on.
      return std::nullopt;
    }
  }

  // 3. Related unit, else 4. device class.
  if (includes(c.desc, u.trimmed_name) || includes(pc.lower_tag, u.ascii_id)) {
    // An empty name or id matches nothing. This outweighs a class match just enough for other data
    // types: 40 + 25 = 65 passes the bar.
    s += 25;
    reasons.push_back(fmt::format("关联设备「{}」", u.unit.name));
  } else {
    for (std::size_t r = 0; r < kDeviceClassTable.size(); ++r) {
      if (!u.name_classes[r]) continue;
      if (pc.desc_class_words[r] || pc.token_classes[r]) {
        s += 20;
        reasons.emplace_back("设备类型匹配");
        break;
      }
    }
  }

  // 5. Capped, and kept only above the bar.
  s = std::min(s, 100);
  // Status sense alone, at most 50, never passes; it needs a number, unit or class match as well.
  // The full 50 + 32 + 25 = 107 is capped to 100.
  if (s <= kStatusAbove) return std::nullopt;
  return StatusScore{c.tag, static_cast<std::uint32_t>(s), std::move(reasons)};
}

}  // namespace detail

std::optional<CandidateScore> score_point_candidate(const PointContext& point,
                                                    const BindCandidate& candidate) {
  // The prepared temporaries live until the call returns.
  return detail::score_point(detail::prepare_point(point), detail::prepare_candidate(candidate));
}

std::optional<StatusScore> score_status_candidate(const UnitContext& unit,
                                                  const BindCandidate& candidate) {
  return detail::score_status(detail::prepare_unit(unit), detail::prepare_candidate(candidate));
}

}  // namespace quarn_design::autobind
