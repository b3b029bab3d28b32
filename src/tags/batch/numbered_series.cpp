#include "tags/batch/numbered_series.hpp"

#include <fmt/format.h>

#include <charconv>
#include <functional>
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

std::string increment_name(std::string_view s, std::int64_t n, bool append) {
  if (n == 0) return std::string(s);
  std::size_t end = s.size();
  while (end > 0 && !is_digit(s[end - 1])) --end;
  if (end == 0) {
    if (!append) return std::string(s);
    return fmt::format("{}_{}", s, quarn_core::saturating_add(n, 1));
  }
  std::size_t begin = end - 1;
  while (begin > 0 && is_digit(s[begin - 1])) --begin;

  const std::string_view run = s.substr(begin, end - begin);
  std::int64_t value = 0;
  if (std::from_chars(run.data(), run.data() + run.size(), value).ec != std::errc{}) value = 0;
  value = quarn_core::saturating_add(value, n);
  if (value < 0) value = 0;

  char buf[24];
  const char* last = std::to_chars(buf, buf + sizeof buf, value).ptr;
  const auto digits = static_cast<std::size_t>(last - buf);

  std::string out;
  out.reserve(s.size() + digits);
  out.append(s.substr(0, begin));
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
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t member = i + 1;
    const std::int64_t name_n = saturating_mul(i, request.name_step);
    TagDef t = tpl;
    t.name = increment_name(name, name_n, true);
    if (i >= 1 && !desc.empty()) t.desc = increment_name(desc, name_n, false);
    if (!address.empty()) {
      t.address = increment_name(address, saturating_mul(i, request.address_step), false);
    }

    auto problems = validate::validate_tag_def(t);
    if (!problems.empty()) {
      for (std::string& p : problems) errors.push_back(std::move(p));
    } else if (taken.contains(t.name)) {
      errors.push_back(fmt::format("第 {} 条变量名 '{}' 与现有点表重名", member, t.name));
    } else if (made.contains(t.name)) {
      errors.push_back(fmt::format("第 {} 条变量名 '{}' 在本批次内重复", member, t.name));
    } else {
      made.insert(t.name);
      members.push_back(std::move(t));
    }
  }
  if (!errors.empty()) return std::unexpected(quarn_core::refusal(std::move(errors)));
  return members;
}

}  // namespace quarn_tags::batch
