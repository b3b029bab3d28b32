#pragma once
// The information panels around a screen's drawing: KPI cards, a trend chart,
// a static table, batch steps and critical control points. The five inner
// records drop undeclared keys and may be given as arrays of their values in
// declared order; the panels themselves keep undeclared keys (the console's
// `controls` among them).

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"
#include "core/record/fields.hpp"

namespace quarn_core::screen {

struct KpiItem {
  std::string label;
  std::optional<std::string> ref;    // a point id whose live value the card shows
  std::optional<json::Value> value;  // the fixed figure, held as read
  std::string unit;

  friend bool operator==(const KpiItem&, const KpiItem&) = default;
};

constexpr auto record_table(std::type_identity<KpiItem>) {
  namespace r = record;
  using R = KpiItem;
  return r::table<R>("KpiItem", r::defaulted("label", &R::label),
                     r::optional_defaulted("ref", &R::ref),
                     r::optional_defaulted("value", &R::value), r::defaulted("unit", &R::unit));
}

struct TrendConfig {
  std::string title;
  std::vector<std::string> series;  // point ids

  friend bool operator==(const TrendConfig&, const TrendConfig&) = default;
};

constexpr auto record_table(std::type_identity<TrendConfig>) {
  namespace r = record;
  using R = TrendConfig;
  return r::table<R>("TrendConfig", r::defaulted("title", &R::title),
                     r::defaulted("series", &R::series));
}

struct TableConfig {
  std::string title;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;  // cells need not match the columns

  friend bool operator==(const TableConfig&, const TableConfig&) = default;
};

constexpr auto record_table(std::type_identity<TableConfig>) {
  namespace r = record;
  using R = TableConfig;
  return r::table<R>("TableConfig", r::defaulted("title", &R::title),
                     r::defaulted("columns", &R::columns), r::defaulted("rows", &R::rows));
}

struct BatchStep {
  std::string name;
  std::string status = "pending";  // "done" and "active" are drawn apart
  std::optional<std::string> duration;

  friend bool operator==(const BatchStep&, const BatchStep&) = default;
};

constexpr auto record_table(std::type_identity<BatchStep>) {
  namespace r = record;
  using R = BatchStep;
  return r::table<R>("BatchStep", r::defaulted("name", &R::name),
                     r::defaulted("status", &R::status),
                     r::optional_defaulted("duration", &R::duration));
}

struct CcpCheck {
  std::string code;
  std::string label;
  std::string limit;  // for people; never compared with a value
  std::optional<std::string> ref;
  bool ok = true;  // the stored verdict when no live value is there

  friend bool operator==(const CcpCheck&, const CcpCheck&) = default;
};

constexpr auto record_table(std::type_identity<CcpCheck>) {
  namespace r = record;
  using R = CcpCheck;
  return r::table<R>("CcpCheck", r::defaulted("code", &R::code),
                     r::defaulted("label", &R::label), r::defaulted("limit", &R::limit),
                     r::optional_defaulted("ref", &R::ref), r::defaulted("ok", &R::ok));
}

// The default is the empty panels, written as {"kpis":[]}.
struct Panels {
  std::optional<std::string> default_selected_unit;
  std::vector<KpiItem> kpis;
  std::optional<TrendConfig> trend;
  std::optional<TableConfig> table;
  std::vector<BatchStep> batch_steps;
  std::vector<CcpCheck> ccp_checks;
  record::KeptKeys kept_keys;

  friend bool operator==(const Panels&, const Panels&) = default;
};

constexpr auto record_table(std::type_identity<Panels>) {
  namespace r = record;
  using R = Panels;
  return r::table<R>("Panels", r::optional("default_selected_unit", &R::default_selected_unit),
                     r::defaulted("kpis", &R::kpis), r::optional("trend", &R::trend),
                     r::optional("table", &R::table),
                     r::defaulted("batch_steps", &R::batch_steps).write(r::Write::when_not_empty),
                     r::defaulted("ccp_checks", &R::ccp_checks).write(r::Write::when_not_empty))
      .keep(&R::kept_keys);
}

}  // namespace quarn_core::screen
