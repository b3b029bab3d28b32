#include "design/layout/screen_layout.hpp"

#include <cmath>

#include "core/json/number_format.hpp"

namespace quarn_design::layout {

double round1(double v) noexcept { return std::round(v * 10.0) / 10.0; }

namespace {

// The written double form, except that a large exponent carries no "+"
// ("1e16") and non-finite values are named rather than written as null.
void append_debug_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  const std::size_t start = out.size();
  quarn_core::json::append_double(out, v);
  if (const auto plus = out.find("e+", start); plus != std::string::npos) out.erase(plus + 1, 1);
}

}  // namespace

std::string debug_text(const Rect& r) {
  std::string out = "Rect { x: ";
  append_debug_double(out, r.x);
  out += ", y: ";
  append_debug_double(out, r.y);
  out += ", w: ";
  append_debug_double(out, r.w);
  out += ", h: ";
  append_debug_double(out, r.h);
  out += " }";
  return out;
}

}  // namespace quarn_design::layout
