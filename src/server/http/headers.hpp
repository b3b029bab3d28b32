#pragma once
// An ordered list of header fields with ASCII case-insensitive names. Repeated
// names are kept as separate fields, in the order they arrived.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane::http {

[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value under `name`.
  [[nodiscard]] std::optional<std::string_view> first(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return first(name).has_value(); }

  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void erase(std::string_view name);

  // Whether a comma-separated list header (Connection, Upgrade) holds `token`,
  // compared without ASCII case, across all of its fields.
  [[nodiscard]] bool has_token(std::string_view name, std::string_view token) const;

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace halvane::http
