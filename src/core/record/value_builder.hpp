#pragma once
// A writer sink that builds a json::Value instead of text, with the emitter's
// calls: record writers use one code path for text and for the value form.
// Objects of the result hold their keys in byte order, as every Value does.

#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace quarn_core::record {

class ValueBuilder {
 public:
  void begin_object() { open(json::Value(json::Object{})); }
  void begin_array() { open(json::Value(json::Array{})); }
  void end_object() { close(); }
  void end_array() { close(); }
  void key(std::string_view k) { key_.assign(k); }

  void null() { put(json::Value()); }
  template <class T>
  void value(const T& v) {
    put(json::Value(v));
  }
  void value(const json::Value& v) { put(v); }

  [[nodiscard]] json::Value take() && { return std::move(root_); }

 private:
  struct Frame {
    json::Value value;
    std::string key;  // under which the container goes into its parent
  };

  void open(json::Value v) { stack_.push_back({std::move(v), std::move(key_)}); }
  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(f.key);
    put(std::move(f.value));
  }
  void put(json::Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (auto* a = stack_.back().value.if_array()) {
      a->push_back(std::move(v));
    } else {
      stack_.back().value.as_object().insert_or_assign(std::move(key_), std::move(v));
    }
    key_.clear();
  }

  json::Value root_;
  std::vector<Frame> stack_;
  std::string key_;
};

}  // namespace quarn_core::record
