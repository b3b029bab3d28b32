/*
 * Writes JSON text directly into one string as the calls come in. Values, keys and opening
 * brackets first go through before_value, which settles the comma and line break owed, so callers
 * never write separators themselves. Only the depth and two flags are remembered, not which
 * containers are open: the caller must match each begin with its end and put a key before each
 * value in an object, as nothing here checks it.
 */
#include "core/json/emitter.hpp"

#include "core/json/escape.hpp"
#include "core/json/number_format.hpp"

namespace quarn_core::json {

void Emitter::newline_indent(std::size_t level) {
  out_ += '\n';
  out_.append(level * 2, ' ');
}

// Separator and indentation owed before an entry of the innermost container.
void Emitter::before_value() {
  // The key has already paid for this entry's comma and indentation, so its value follows on the
  // same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (level_ == 0) return;
  if (!first_) out_ += ',';
  first_ = false;
  if (style_ == Style::pretty) newline_indent(level_);
}

void Emitter::open(char bracket) {
  before_value();
  out_ += bracket;
  ++level_;
  // One flag serves all depths: opening sets it for the new container, and closing clears it
  // because the parent then has at least one entry.
  first_ = true;
}

void Emitter::close(char bracket) {
  // Lowered before indenting, so the bracket lines up with the line that opened the container. If
  // first_ is still true the container is empty and no line is broken, which gives "{}" or "[]".
  --level_;
  if (!first_ && style_ == Style::pretty) newline_indent(level_);
  out_ += bracket;
  first_ = false;  // the enclosing container now holds this one
}

void Emitter::begin_object() { open('{'); }
void Emitter::end_object() { close('}'); }
void Emitter::begin_array() { open('['); }
void Emitter::end_array() { close(']'); }

void Emitter::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Emitter::null() {
  before_value();
  out_ += "null";
}

void Emitter::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Emitter::signed_integer(std::int64_t n) {
  before_value();
  append_integer(out_, n);
}

void Emitter::unsigned_integer(std::uint64_t n) {
  before_value();
  append_integer(out_, n);
}

void Emitter::value(double d) {
  before_value();
  append_double(out_, d);
}

void Emitter::value(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

// Counts as one entry for separators, so empty text would leave a comma or a key with nothing
// after it.
void Emitter::fragment(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

void Emitter::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      null();
      return;
    case Kind::boolean:
      value(v.as_bool());
      return;
    case Kind::u64:
      unsigned_integer(v.as_u64());
      return;
    case Kind::i64:
      signed_integer(v.as_i64());
      return;
    case Kind::f64:
      value(v.as_f64());
      return;
    case Kind::string:
      value(std::string_view(v.as_string()));
      return;
    case Kind::array:
      begin_array();
      // Recurses once per nesting level, so stack use grows with the depth of the Value.
      for (const Value& e : v.as_array()) value(e);
      end_array();
      return;
    case Kind::object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      return;
  }
}

std::string to_compact(const Value& v) {
  Emitter e(Style::compact);
  e.value(v);
  return std::move(e).take();
}

std::string to_pretty(const Value& v) {
  Emitter e(Style::pretty);
  e.value(v);
  return std::move(e).take();
}

}  // namespace quarn_core::json
