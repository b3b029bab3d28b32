#pragma once
// Small test-only records that between them use every key kind and every rule
// for undeclared keys, plus helpers that run an input through both readers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/alarm/words.hpp"
#include "core/channel/words.hpp"
#include "core/json/reader.hpp"
#include "core/record/record.hpp"
#include "core/screen/point_words.hpp"
#include "core/tag_table/words.hpp"

namespace record_fixtures {

namespace json = quarn_core::json;
namespace record = quarn_core::record;

// Keys 0-2 required, key 3 defaulted, key 4 required.
struct Five {
  std::string name, desc, group, unit, address;
  friend bool operator==(const Five&, const Five&) = default;
};
constexpr auto record_table(std::type_identity<Five>) {
  using R = Five;
  return record::table<R>("Five", record::required("name", &R::name),
                          record::required("desc", &R::desc), record::required("group", &R::group),
                          record::defaulted("unit", &R::unit, "u"),
                          record::required("address", &R::address));
}

struct Spot {
  std::string id;
  double x = 0;
  std::optional<double> y;
  friend bool operator==(const Spot&, const Spot&) = default;
};
constexpr auto record_table(std::type_identity<Spot>) {
  using R = Spot;
  return record::table<R>("Spot", record::required("id", &R::id),
                          record::defaulted("x", &R::x, 0.5), record::optional("y", &R::y));
}

// Members carry no initialisers of their own: every default seen after a read
// comes from the table.
struct Kinds {
  std::string text;
  bool flag;
  std::uint8_t u8;
  std::uint32_t u32;
  std::uint64_t u64;
  std::int64_t i64;
  double f64;
  std::vector<std::uint16_t> list;
  std::map<std::string, std::string> labels;
  json::Value any;
  std::optional<std::int32_t> maybe;  // optional, no default: ends the array form
  std::optional<record::Pair> range;
  quarn_core::alarm::AlarmSeverity severity;
  std::vector<Spot> spots;
  std::optional<std::string> note;  // optional and defaulted
  friend bool operator==(const Kinds&, const Kinds&) = default;
};
inline std::vector<std::uint16_t> default_list() { return {1, 2}; }
constexpr auto record_table(std::type_identity<Kinds>) {
  using R = Kinds;
  namespace r = record;
  return r::table<R>(
      "Kinds", r::defaulted("text", &R::text, "t"), r::defaulted("flag", &R::flag, true),
      r::defaulted("u8", &R::u8, std::uint8_t{8}), r::defaulted("u32", &R::u32, 32u),
      r::defaulted("u64", &R::u64, std::uint64_t{64}), r::defaulted("i64", &R::i64, -64),
      r::defaulted("f64", &R::f64, 0.5), r::defaulted("list", &R::list, &default_list),
      r::defaulted("labels", &R::labels), r::defaulted("any", &R::any, "d"),
      r::optional("maybe", &R::maybe), r::optional("range", &R::range),
      r::defaulted("severity", &R::severity, quarn_core::alarm::AlarmSeverity::medium),
      r::defaulted("spots", &R::spots), r::optional_defaulted("note", &R::note));
}
// Kinds as read from `{}`.
inline Kinds kinds_defaults() {
  Kinds k{};
  k.text = "t";
  k.flag = true;
  k.u8 = 8;
  k.u32 = 32;
  k.u64 = 64;
  k.i64 = -64;
  k.f64 = 0.5;
  k.list = {1, 2};
  k.any = json::Value("d");
  k.severity = quarn_core::alarm::AlarmSeverity::medium;
  return k;
}

// Keeps its undeclared keys.
struct Keeper {
  std::string id;
  record::KeptKeys kept_keys;
  friend bool operator==(const Keeper&, const Keeper&) = default;
};
constexpr auto record_table(std::type_identity<Keeper>) {
  using R = Keeper;
  return record::table<R>("Keeper", record::required("id", &R::id)).keep(&R::kept_keys);
}

// The file settings of config.toml: the one record that refuses unknown keys.
struct FileSettings {
  std::optional<std::string> listen, data_dir, log_level;
  std::optional<std::uint32_t> log_retention_days;
};
constexpr auto record_table(std::type_identity<FileSettings>) {
  using R = FileSettings;
  namespace r = record;
  return r::table<R>("FileSettings", r::optional_defaulted("listen", &R::listen),
                     r::optional_defaulted("data_dir", &R::data_dir),
                     r::optional_defaulted("log_level", &R::log_level),
                     r::optional_defaulted("log_retention_days", &R::log_retention_days))
      .refuse_unknown();
}

struct Words {
  quarn_core::alarm::AlarmSeverity severity;
  quarn_core::channel::DatasourceMode mode;
  quarn_core::screen::PointQuality quality;
  quarn_core::tag_table::TagKind kind;
  friend bool operator==(const Words&, const Words&) = default;
};
constexpr auto record_table(std::type_identity<Words>) {
  using R = Words;
  namespace r = record;
  return r::table<R>("Words", r::defaulted("severity", &R::severity),
                     r::defaulted("mode", &R::mode), r::defaulted("quality", &R::quality),
                     r::defaulted("kind", &R::kind));
}

// "S: " or "D: " and the error text, or "ok" and the record's compact text.
template <class T>
std::string outcome(const record::DecodeResult<T>& r) {
  if (r) return "ok " + record::to_compact(*r);
  return std::string(r.error().is_syntax() ? "S: " : "D: ") + r.error().text();
}

template <class T>
std::string text_outcome(std::string_view in) {
  return outcome(record::from_text<T>(in));
}

// As outcome, with the path of the failing value in front ("spots[1].id: ...").
template <class T>
std::string located(const record::DecodeResult<T>& r) {
  if (r) return "ok " + record::to_compact(*r);
  const std::string path = record::path_text(r.error().path());
  return std::string(r.error().is_syntax() ? "S: " : "D: ") + (path.empty() ? "" : path + ": ") +
         r.error().text();
}

// The input buffered as Content first, then read by the buffered reader with
// the position where the buffered value ended.
template <class T>
std::string content_outcome(std::string_view in) {
  json::Reader reader(in);
  auto c = record::read_content(reader);
  if (!c) return "buffering failed: " + c.error().text();
  const auto end = reader.position_of(reader.offset());
  if (auto st = reader.finish(); !st) return "buffering failed: " + st.error().text();
  return located(record::from_content<T>(std::move(*c), end));
}

// The input parsed first (the last of repeated keys kept), then read as a value.
template <class T>
std::string value_outcome(std::string_view in) {
  auto v = json::parse(in);
  if (!v) return "parse failed: " + v.error().text();
  return outcome(record::from_value<T>(std::move(*v)));
}

}  // namespace record_fixtures
