#pragma once
// The tools a plugin's program reported, after the tool filter. The list is
// shared and never changed in place: a new handshake puts in a new list, so
// whoever keeps the old one (a prepared loan list) keeps it whole and can tell
// by its address alone that nothing changed.

#include <cstddef>
#include <memory>
#include <vector>

#include "core/json/value.hpp"

namespace quarn_plugins::host {

class ShownTools {
 public:
  using List = std::vector<quarn_core::json::Value>;
  using const_iterator = List::const_iterator;

  ShownTools() = default;
  // Implicit both ways, so the state reads and is assigned as a plain list.
  ShownTools(List tools)
      : list_(tools.empty() ? nullptr : std::make_shared<const List>(std::move(tools))) {}

  [[nodiscard]] const List& list() const { return list_ ? *list_ : none(); }
  operator const List&() const { return list(); }
  [[nodiscard]] const_iterator begin() const { return list().begin(); }
  [[nodiscard]] const_iterator end() const { return list().end(); }
  [[nodiscard]] std::size_t size() const { return list().size(); }
  [[nodiscard]] bool empty() const { return list().empty(); }
  [[nodiscard]] const quarn_core::json::Value& operator[](std::size_t i) const { return list()[i]; }
  void clear() { list_.reset(); }

  // The shared list; null when empty.
  [[nodiscard]] const std::shared_ptr<const List>& shared() const { return list_; }

 private:
  static const List& none() {
    static const List kNone;
    return kNone;
  }

  std::shared_ptr<const List> list_;
};

}  // namespace quarn_plugins::host
