#pragma once
// Read results as one line of text, so a table row states a whole result.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "collect/driver/driver_error.hpp"
#include "collect/ulto/sample.hpp"
#include "core/record/words.hpp"

namespace collect_test {

inline std::string show(const std::optional<quarn_collect::ulto::PointValue>& v) {
  using quarn_collect::ulto::PointValue;
  if (!v) return "-";
  switch (v->form()) {
    case PointValue::Form::Bool:
      return v->as_bool() ? "true" : "false";
    case PointValue::Form::Number:
      return fmt::format("{}", v->as_number());
    case PointValue::Form::Text:
      return "'" + v->as_text() + "'";
    case PointValue::Form::Null:
      break;
  }
  return "null";
}

// "tag quality value time" per sample, joined by "; ", or the error text.
inline std::string outcome(
    const quarn_collect::driver::DriverResult<quarn_collect::ulto::UltoSamples>& r) {
  if (!r) return r.error().text();
  std::string out;
  for (const auto& [name, s] : *r) {
    EXPECT_EQ(name, s.tag);
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {} {} {}", s.tag, quarn_core::record::word_of(s.quality), show(s.value),
                       s.time);
  }
  return out;
}

}  // namespace collect_test
