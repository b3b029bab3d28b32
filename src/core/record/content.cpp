/*
 * Converts between buffered content and JSON values, and reads content straight from a JSON
 * reader. All three descend by recursion and fill a list or object completely before wrapping it.
 * Objects are where the two forms differ: read_content keeps members as they come, while to_value
 * lets json::Object sort them and drop repeats.
 */
#include "core/record/content.hpp"

namespace quarn_core::record {

json::Value Content::to_value() const {
  // kind() is the variant's index cast to json::Kind, so the alternatives must stay in that enum's
  // order, or the getters below throw std::bad_variant_access.
  switch (kind()) {
    case Kind::null:
      return json::Value();
    case Kind::boolean:
      return json::Value(as_bool());
    case Kind::u64:
      return json::Value(as_u64());
    case Kind::i64:
      return json::Value(as_i64());
    case Kind::f64:
      return json::Value(as_f64());
    case Kind::string:
      return json::Value(as_string());
    case Kind::array: {
      json::Array out;
      out.reserve(as_array().size());
      for (const auto& e : as_array()) out.push_back(e.to_value());
      return json::Value(std::move(out));
    }
    case Kind::object: {
      // Still in source order with repeats: {"b":1,"a":2,"b":3} passes three members on, and
      // from_members leaves a = 2, b = 3.
      std::vector<json::Object::Member> members;
      members.reserve(as_object().size());
      for (const auto& [k, v] : as_object()) members.emplace_back(k, v.to_value());
      return json::Value(json::Object::from_members(std::move(members)));
    }
  }
  return json::Value();
}

namespace {

// V deduces to a reference for an lvalue and to a plain type for an rvalue, so one body serves
// both the copying and the moving conversion.
template <class V>
Content convert(V&& v) {
  constexpr bool move = !std::is_lvalue_reference_v<V>;
  switch (v.kind()) {
    case json::Kind::null:
      return Content();
    case json::Kind::boolean:
      return Content(v.as_bool());
    case json::Kind::u64:
      return Content(v.as_u64());
    case json::Kind::i64:
      return Content(v.as_i64());
    case json::Kind::f64:
      return Content(v.as_f64());
    case json::Kind::string:
      if constexpr (move)
        return Content(std::move(v.as_string()));
      else
        return Content(v.as_string());
    case json::Kind::array: {
      Content::Array out;
      out.reserve(v.as_array().size());
      // Elements are lvalues even when v came in as an rvalue, so each needs its own std::move to
      // keep the recursion in the moving form.
      for (auto& e : v.as_array()) {
        if constexpr (move)
          out.push_back(convert(std::move(e)));
        else
          out.push_back(convert(e));
      }
      return Content(std::move(out));
    }
    case json::Kind::object: {
      Content::Object out;
      out.reserve(v.as_object().size());
      for (auto& m : v.as_object()) {
        if constexpr (move)
          out.emplace_back(std::move(m.first), convert(std::move(m.second)));
        else
          out.emplace_back(m.first, convert(m.second));
      }
      return Content(std::move(out));
    }
  }
  return Content();
}

}  // namespace

Content scalar_content(const json::Scalar& s) {
  switch (s.kind) {
    case json::Next::boolean:
      return Content(s.boolean);
    case json::Next::number:
      switch (s.number.kind) {
        case json::NumberKind::u64:
          return Content(s.number.u);
        case json::NumberKind::i64:
          return Content(s.number.i);
        case json::NumberKind::f64:
          return Content(s.number.d);
      }
      break;
    case json::Next::string:
      // The scalar holds only a view of its text, while content owns its string.
      return Content(std::string(s.text.view));
    default:
      break;
  }
  return Content();
}

Content Content::from_value(const json::Value& v) { return convert(v); }
Content Content::from_value(json::Value&& v) { return convert(std::move(v)); }

json::ReadResult<Content> read_content(json::Reader& reader) {
  // Peeking picks the branch without consuming anything, so the call that follows still finds the
  // whole value.
  auto next = reader.peek();
  if (!next) return std::unexpected(next.error());
  if (*next == json::Next::array) {
    if (auto st = reader.begin_array(); !st) return std::unexpected(st.error());
    Content::Array out;
    while (true) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto e = read_content(reader);
      if (!e) return e;
      out.push_back(std::move(*e));
    }
    return Content(std::move(out));
  }
  if (*next == json::Next::object) {
    if (auto st = reader.begin_object(); !st) return std::unexpected(st.error());
    Content::Object out;
    while (true) {
      auto key = reader.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // Copied now because the key is a view and the recursive read moves the reader on before the
      // name is stored.
      std::string name((*key)->view);
      auto e = read_content(reader);
      if (!e) return e;
      out.emplace_back(std::move(name), std::move(*e));
    }
    return Content(std::move(out));
  }
  auto s = reader.read_scalar();
  if (!s) return std::unexpected(s.error());
  return scalar_content(*s);
}

}  // namespace quarn_core::record
