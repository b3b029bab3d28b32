#pragma once
// Declarative description of a collection protocol: the connection parameters
// a channel of it takes, the data types it reads and the rule a tag address
// follows. Built in for the simulator and the gateway, declared by driver
// plugins for theirs. Members are in the order the records are written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/fields.hpp"
#include "core/record/words.hpp"
#include "core/tag_table/words.hpp"

namespace quarn_core::channel {

enum class ParamKind : std::uint8_t { string, int_, bool_, enum_ };

constexpr auto word_table(std::type_identity<ParamKind>) {
  return record::words<ParamKind>("string", "int", "bool", "enum");
}

struct ProtocolParamSpec {
  std::string key;  // the key in a channel's `params`
  std::string label;
  ParamKind type = ParamKind::string;
  bool required = false;
  std::optional<json::Value> default_value;
  std::vector<std::string> values;  // options of an enum parameter; empty accepts any text
  std::optional<std::int64_t> min;
  std::optional<std::int64_t> max;
  std::string hint;

  friend bool operator==(const ProtocolParamSpec&, const ProtocolParamSpec&) = default;
};

struct AddressAreaSpec {
  std::string code;  // the address prefix that selects the area
  std::string label;
  std::vector<tag_table::DataType> allowed_types;  // empty: every type
  std::optional<std::uint64_t> min_offset;
  std::optional<std::uint64_t> max_offset;
  bool allow_bit = false;
  std::optional<std::uint8_t> max_bit;

  friend bool operator==(const AddressAreaSpec&, const AddressAreaSpec&) = default;
};

struct AddressRuleSpec {
  std::string pattern;
  std::string hint;  // the address form, quoted in messages
  std::vector<AddressAreaSpec> areas;
  std::map<std::string, std::uint32_t> step_by_type;  // data-type word -> address step
  bool required = false;

  friend bool operator==(const AddressRuleSpec&, const AddressRuleSpec&) = default;
};

struct ProtocolMeta {
  std::string protocol;
  std::string display_name;
  std::string description;
  std::vector<ProtocolParamSpec> conn_params;
  std::vector<tag_table::DataType> data_types;  // empty: every type
  std::optional<AddressRuleSpec> address_rule;
  bool supports_browse = false;

  friend bool operator==(const ProtocolMeta&, const ProtocolMeta&) = default;
};

// Read from driver plugins' manifests: keys the tables do not name are
// skipped with whatever they hold, optional values read null as absent, and
// the array form lets trailing values take their defaults.
// Written forms: optional members only when set, lists and hints only when
// not empty, except where a member is always shown (`data_types` and
// `conn_params` may be empty lists; a missing address rule is null in text
// and left out of the value form).
constexpr auto record_table(std::type_identity<ProtocolParamSpec>) {
  namespace r = record;
  using R = ProtocolParamSpec;
  return r::table<R>("ProtocolParamSpec", r::required("key", &R::key),
                     r::required("label", &R::label), r::defaulted("type", &R::type),
                     r::defaulted("required", &R::required),
                     r::optional_defaulted("default", &R::default_value),
                     r::defaulted("values", &R::values).write(r::Write::when_not_empty),
                     r::optional_defaulted("min", &R::min), r::optional_defaulted("max", &R::max),
                     r::defaulted("hint", &R::hint).write(r::Write::when_not_empty));
}

constexpr auto record_table(std::type_identity<AddressAreaSpec>) {
  namespace r = record;
  using R = AddressAreaSpec;
  return r::table<R>(
      "AddressAreaSpec", r::required("code", &R::code), r::required("label", &R::label),
      r::defaulted("allowed_types", &R::allowed_types).write(r::Write::when_not_empty),
      r::optional_defaulted("min_offset", &R::min_offset),
      r::optional_defaulted("max_offset", &R::max_offset), r::defaulted("allow_bit", &R::allow_bit),
      r::optional_defaulted("max_bit", &R::max_bit));
}

constexpr auto record_table(std::type_identity<AddressRuleSpec>) {
  namespace r = record;
  using R = AddressRuleSpec;
  return r::table<R>("AddressRuleSpec", r::defaulted("pattern", &R::pattern),
                     r::defaulted("hint", &R::hint),
                     r::defaulted("areas", &R::areas).write(r::Write::when_not_empty),
                     r::defaulted("step_by_type", &R::step_by_type).write(r::Write::when_not_empty),
                     r::defaulted("required", &R::required));
}

constexpr auto record_table(std::type_identity<ProtocolMeta>) {
  namespace r = record;
  using R = ProtocolMeta;
  return r::table<R>(
      "ProtocolMeta", r::required("protocol", &R::protocol),
      r::required("display_name", &R::display_name), r::defaulted("description", &R::description),
      r::defaulted("conn_params", &R::conn_params), r::defaulted("data_types", &R::data_types),
      r::optional_defaulted("address_rule", &R::address_rule).write(r::Write::null_in_text),
      r::defaulted("supports_browse", &R::supports_browse));
}

}  // namespace quarn_core::channel
