/*
 * Decides whether a tag's address and data type fit a protocol description, and stops at the first
 * rule that fails with a message for the user. The type is checked first, then the address as a
 * whole, then the data area its prefix selects. What follows the prefix is split into an offset
 * and an optional bit, each with its own checks. No result means the address is accepted.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/channel/checks.hpp"
#include "core/text/white_space.hpp"

namespace quarn_core::channel {

namespace {

using tag_table::DataType;

// An empty text is not a number here, which is how a missing offset or bit gets rejected.
bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a digit string, or none when it exceeds `limit`.
std::optional<std::uint64_t> digits_value(std::string_view digits, std::uint64_t limit) {
  std::uint64_t v = 0;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value can't wrap. With limit 255 and v at 25, digit 5
    // passes because (255-5)/10 is 25, while digit 6 gives 24 and is refused. The limit must be at
    // least 9, or the subtraction would wrap.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string join_types(const std::vector<DataType>& types) {
  std::string out;
  for (const DataType t : types) {
    if (!out.empty()) out += " / ";
    out += record::word_of(t);
  }
  return out;
}

bool has_type(const std::vector<DataType>& types, DataType t) {
  return std::ranges::find(types, t) != types.end();
}

// Longest matching code wins; the earlier area wins a tie. An empty code
// matches every address.
const AddressAreaSpec* select_area(const std::vector<AddressAreaSpec>& areas,
                                   std::string_view address) {
  const AddressAreaSpec* best = nullptr;
  for (const auto& area : areas) {
    if (!address.starts_with(area.code)) continue;
    // For codes "D" and "DB", the address "DB5" selects "DB" whichever is listed first.
    if (best == nullptr || area.code.size() > best->code.size()) best = &area;
  }
  return best;
}

std::optional<std::string> check_offset(std::string_view address, std::string_view offset,
                                        const AddressAreaSpec& area, const AddressRuleSpec& rule) {
  if (!all_digits(offset))
    return fmt::format("地址「{}」的偏移量「{}」须为纯数字（{}）", address, offset, rule.hint);
  const auto value = digits_value(offset, std::numeric_limits<std::uint64_t>::max());
  if (!value) return fmt::format("地址「{}」的偏移量超出数字范围", address);
  // Both bounds are inclusive, and a missing one leaves that side open.
  if (area.min_offset && *value < *area.min_offset)
    return fmt::format("地址「{}」偏移量 {} 小于区域「{}」下限 {}", address, *value, area.label,
                       *area.min_offset);
  if (area.max_offset && *value > *area.max_offset)
    return fmt::format("地址「{}」偏移量 {} 大于区域「{}」上限 {}", address, *value, area.label,
                       *area.max_offset);
  return std::nullopt;
}

std::optional<std::string> check_bit(std::string_view address, std::string_view bit,
                                     const AddressAreaSpec& area, DataType data_type) {
  // Area and type are judged before the digits, so a bit in an area without bits is reported as
  // such even when it is malformed.
  if (!area.allow_bit) return fmt::format("数据区「{}」不支持位偏移「.{}」", area.label, bit);
  if (data_type != DataType::bool_)
    return fmt::format("带位偏移的地址「{}」仅可用于布尔（bool）类型，当前为「{}」", address,
                       record::word_of(data_type));
  if (!all_digits(bit)) return fmt::format("地址「{}」的位偏移「.{}」须为数字", address, bit);
  // Without a maximum in the area, 255 is still the highest bit accepted and 256 fails.
  const auto value = digits_value(bit, std::numeric_limits<std::uint8_t>::max());
  if (!value) return fmt::format("地址「{}」的位偏移超出范围", address);
  if (area.max_bit && *value > *area.max_bit)
    return fmt::format("地址「{}」的位偏移 .{} 超过上限 .{}", address, *value,
                       static_cast<unsigned>(*area.max_bit));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_tag_address(const ProtocolMeta& meta,
                                                std::string_view raw_address, DataType data_type) {
  // An empty type list in the description means no restriction, not that nothing is supported.
  if (!meta.data_types.empty() && !has_type(meta.data_types, data_type))
    return fmt::format("协议「{}」不支持数据类型「{}」", meta.display_name,
                       record::word_of(data_type));
  if (!meta.address_rule) return std::nullopt;
  const AddressRuleSpec& rule = *meta.address_rule;

  // From here on only the trimmed text is used, so white space around the address is accepted and
  // only inner white space fails.
  const std::string_view address = text::trim(raw_address);
  if (address.empty()) {
    if (!rule.required) return std::nullopt;
    const std::string form = rule.hint.empty() ? "" : fmt::format("（格式：{}）", rule.hint);
    return fmt::format("协议「{}」要求填写协议地址{}", meta.display_name, form);
  }
  if (text::contains_white_space(address))
    return fmt::format("协议地址「{}」不能包含空格或换行", address);
  // Without areas there is no structure to check, so the address passes as it is.
  if (rule.areas.empty()) return std::nullopt;

  const AddressAreaSpec* area = select_area(rule.areas, address);
  if (area == nullptr) {
    std::string labels;
    for (const auto& a : rule.areas) {
      if (!labels.empty()) labels += " / ";
      labels += a.label;
    }
    return fmt::format("地址「{}」不属于协议「{}」的合法数据区（允许：{}；{}）", address,
                       meta.display_name, labels, rule.hint);
  }
  if (!area->allowed_types.empty() && !has_type(area->allowed_types, data_type))
    return fmt::format("数据区「{}」不支持数据类型「{}」（仅支持：{}）", area->label,
                       record::word_of(data_type), join_types(area->allowed_types));

  const std::string_view rest = address.substr(area->code.size());
  if (rest.empty()) return fmt::format("地址「{}」缺少偏移量（{}）", address, rule.hint);
  const auto dot = rest.find('.');
  // With code "D", the address "D10.3" leaves "10.3", giving offset "10" and bit "3". Without a
  // dot, the npos length takes the whole rest.
  const std::string_view offset = rest.substr(0, dot);

  // The digit check belongs to the range check, so an area with neither bound takes its offset as
  // free text.
  if (area->min_offset || area->max_offset) {
    if (auto message = check_offset(address, offset, *area, rule)) return message;
  }
  if (dot == std::string_view::npos) return std::nullopt;
  // Only the first dot splits, so "10." passes on an empty bit and "10.3.1" the bit "3.1"; neither
  // counts as digits.
  return check_bit(address, rest.substr(dot + 1), *area, data_type);
}

}  // namespace quarn_core::channel
