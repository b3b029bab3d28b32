/*
 * Generates a batch of tags from one template by raising the last number in its name, description
 * and address. The request is first checked for its count and for whether the last member's
 * numbers still fit. Then each member is built, validated and compared with the existing names and
 * those made so far. Problems are collected over the whole run, and a single one refuses the
 * batch, so callers get all members or none.
 */
#include "tags/batch/numbered_series.hpp"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <system_error>

#include "core/saturating.hpp"
#include "core/text/white_space.hpp"
#include "tags/validate/tag_rules.hpp"

namespace quarn_tags::batch {

namespace {

using quarn_core::tag_table::TagDef;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> increment_name(std::string_view s, std::int64_t n, bool append) {
  // A zero offset returns the text before its digits are read, so it cannot fail, even on a run
  // too long for 64 bits.
  if (n == 0) return std::string(s);
  // Finds the last run of digits, wherever it stands: "P12A" with 3 becomes "P15A".
  std::size_t end = s.size();
  while (end > 0 && !is_digit(s[end - 1])) --end;
  if (end == 0) {
    if (!append) return std::string(s);
    // The bare name counts as number 1, so an offset of 1 turns "Pump" into "Pump_2".
    std::int64_t number = 0;
    if (__builtin_add_overflow(n, 1, &number)) return std::nullopt;
    return fmt::format("{}_{}", s, number);
  }
  std::size_t begin = end - 1;
  while (begin > 0 && is_digit(s[begin - 1])) --begin;

  const std::string_view run = s.substr(begin, end - begin);
  std::int64_t value = 0;
  const auto read = std::from_chars(run.data(), run.data() + run.size(), value);
  // A run too long for 64 bits would otherwise restart the series at 0 and
  // hand out names that sort before the template's.
  if (read.ec != std::errc{} || read.ptr != run.data() + run.size()) return std::nullopt;
  if (__builtin_add_overflow(value, n, &value)) {
    if (n > 0) return std::nullopt;
    value = 0;
  }
  // Going down stops at 0, so names can repeat: "T2" with a step of -1 gives T2, T1, T0, T0. The
  // `made` set in the generator is there to catch this.
  if (value < 0) value = 0;

  char buf[24];
  const char* last = std::to_chars(buf, buf + sizeof buf, value).ptr;
  const auto digits = static_cast<std::size_t>(last - buf);

  std::string out;
  out.reserve(s.size() + digits);
  out.append(s.substr(0, begin));
  // Keeps the run's width with leading zeros: "008" plus 5 is "013". A longer result simply grows,
  // "99" plus 1 being "100".
  if (digits < run.size()) out.append(run.size() - digits, '0');
  out.append(buf, digits);
  out.append(s.substr(end));
  return out;
}

quarn_core::Result<std::vector<TagDef>> generate_incremental_tags(
    const BatchCreateRequest& request, std::span<const TagDef> existing) {
  using quarn_core::saturating_mul;
  using quarn_core::text::trim;
  if (request.count < 1 || request.count > kMaxBatchCount) {
    return std::unexpected(quarn_core::refusal({"批量生成数量需在 1..=100 之间"}));
  }

  // `taken` holds views into `existing`, which does not change during the call. `made` owns its
  // strings, since growing `members` moves the tags and would leave views dangling.
  std::set<std::string_view, std::less<>> taken;
  for (const TagDef& t : existing) taken.insert(t.name);
  std::set<std::string, std::less<>> made;

  const TagDef& tpl = request.template_;
  const std::string_view name = trim(tpl.name);
  const std::string_view desc = trim(tpl.desc);
  const std::string_view address = trim(tpl.address);

  std::vector<TagDef> members;
  std::vector<std::string> errors;
  const auto count = static_cast<std::int64_t>(request.count);
  // The largest offset decides whether the run fits, so one check before any
  // member keeps the refusal to a single message.
  const std::int64_t last = count - 1;
  // With "T9223372036854775806", three members and a step of 1, the last offset is 2 and the sum
  // passes the maximum, so the batch is refused before a member is built.
  auto past_the_end = [&](std::string_view text, std::int64_t step, bool append) {
    std::int64_t offset = 0;
    if (__builtin_mul_overflow(last, step, &offset)) return step > 0;
    return !increment_name(text, offset, append).has_value();
  };
  // The description is tested only for more than one member, because the first keeps the
  // template's text.
  if (past_the_end(name, request.name_step, true) ||
      (!desc.empty() && count > 1 && past_the_end(desc, request.name_step, false)) ||
      (!address.empty() && past_the_end(address, request.address_step, false))) {
    return std::unexpected(quarn_core::refusal({fmt::format(
        "模板 '{}' 的 {} 条编号超出其数字可表示的最大值 {}", name, count,
        std::numeric_limits<std::int64_t>::max())}));
  }
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t member = i + 1;
    const std::int64_t name_n = saturating_mul(i, request.name_step);
    TagDef t = tpl;
    t.name = *increment_name(name, name_n, true);
    // The description follows the name's step, not the address's. Without digits it stays the same
    // for every member, as nothing is appended.
    if (i >= 1 && !desc.empty()) t.desc = *increment_name(desc, name_n, false);
    if (!address.empty()) {
      t.address = *increment_name(address, saturating_mul(i, request.address_step), false);
    }

    auto problems = validate::validate_tag_def(t);
    // A member that fails validation is not entered in `made`, so a later one with the same name
    // is not also reported as its duplicate.
    if (!problems.empty()) {
      for (std::string& p : problems) errors.push_back(std::move(p));
    } else if (taken.contains(t.name)) {
      errors.push_back(fmt::format("第 {} 条变量名 '{}' 与现有点表重名", member, t.name));
    } else if (made.contains(t.name)) {
      errors.push_back(fmt::format("第 {} 条变量名 '{}' 在本批次内重复", member, t.name));
    } else {
      // The name must be copied before the tag is moved from on the next line.
      made.insert(t.name);
      members.push_back(std::move(t));
    }
  }
  if (!errors.empty()) return std::unexpected(quarn_core::refusal(std::move(errors)));
  return members;
}

}  // namespace quarn_tags::batch
