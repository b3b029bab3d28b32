#pragma once
// An ordered list of header fields with ASCII case-insensitive names. Repeated
// names are kept as separate fields, in the order they arrived. A field either
// views text that outlives the map (a request's fields point into the
// connection's parser) or owns a copy of it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane::http {

class HeaderMap {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  HeaderMap() = default;
  // A copy owns every field.
  HeaderMap(const HeaderMap& other);
  HeaderMap& operator=(const HeaderMap& other);
  HeaderMap(HeaderMap&&) noexcept = default;
  HeaderMap& operator=(HeaderMap&&) noexcept = default;
  ~HeaderMap() = default;

  // The first value under `name`.
  [[nodiscard]] std::optional<std::string_view> first(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return first(name).has_value(); }

  // Copies both texts.
  void add(std::string_view name, std::string_view value);
  // Keeps views: both texts must outlive this map (constants, the parser's fields).
  void add_view(std::string_view name, std::string_view value);
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  void reserve(std::size_t n) { fields_.reserve(n); }

  // Whether a comma-separated list header (Connection, Upgrade) holds `token`,
  // compared without ASCII case, across all of its fields.
  [[nodiscard]] bool has_token(std::string_view name, std::string_view token) const;

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

 private:
  // The copied texts, one block per added field; blocks never move.
  struct Block;
  struct BlockDelete {
    void operator()(Block* b) const noexcept;
  };
  using BlockPtr = std::unique_ptr<Block, BlockDelete>;

  std::vector<Field> fields_;
  BlockPtr owned_;
};

}  // namespace halvane::http
