/*
 * Turns an ULTO address into one probe result for display. A blank address gives an unconfigured
 * result; otherwise a driver is created, probed and then browsed in that order, and a failure of
 * creation or probing ends as an offline result carrying the error's text.
 */
#include <fmt/format.h>

#include "collect/realtime/driver_calls.hpp"
#include "core/text/white_space.hpp"

namespace quarn_collect::realtime {

using ulto::UltoDriver;

namespace {

UltoProbeResult offline(std::string base_url, const driver::DriverError& error) {
  UltoProbeResult out;
  out.configured = true;
  out.base_url = std::move(base_url);
  out.message = error.text();
  return out;
}

std::string online_message(std::size_t found) {
  if (found == 0) return "ULTO 在线，但当前尚未配置采集点位或内部变量";
  return fmt::format("ULTO 在线（共发现 {} 个只读点位）", found);
}

quarn_core::Async<UltoProbeResult> probe_address(std::string address) {
  auto made = UltoDriver::create(address, kProbeTimeout);
  if (!made) co_return offline(std::move(address), made.error());
  const UltoDriver driver = std::move(*made);

  auto info = co_await driver.probe();
  if (!info) co_return offline(driver.base_url(), info.error());

  auto points = co_await driver.browse();
  UltoProbeResult out;
  out.configured = true;
  out.online = true;
  out.base_url = std::move(info->endpoint);
  out.version = std::move(info->version);
  out.time = std::move(info->time);
  out.message = online_message(points.size());
  out.tag_count = points.size();
  // Cut only after the message and tag_count have taken the full size, so tag_count can exceed the
  // length of tags.
  if (points.size() > kProbeTagLimit) points.resize(kProbeTagLimit);
  out.tags = std::move(points);
  co_return out;
}

quarn_core::Async<UltoProbeResult> not_configured() {
  UltoProbeResult out;
  out.message = "尚未填写 ULTO 地址";
  co_return out;
}

}  // namespace

// Not a coroutine itself: the trimmed view is copied into a string that the coroutine owns, before
// the caller's text can go away.
quarn_core::Async<UltoProbeResult> probe_ulto(std::string_view address) {
  const std::string_view trimmed = quarn_core::text::trim(address);
  if (trimmed.empty()) return not_configured();
  return probe_address(std::string(trimmed));
}

}  // namespace quarn_collect::realtime
