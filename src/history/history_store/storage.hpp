#pragma once
// The size of the history store: its daily files, bytes and rows, and the
// first and last day it holds.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"
#include "core/record/member.hpp"

namespace quarn_history::history_store {

struct HistoryStorage {
  std::uint64_t day_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_rows = 0;
  std::optional<std::string> earliest_day{};  // "YYYY-MM-DD"; none without a daily file
  std::optional<std::string> latest_day{};
  std::uint32_t retention_days = 0;

  friend bool operator==(const HistoryStorage&, const HistoryStorage&) = default;
};

// The two days are null without a daily file.
constexpr auto record_table(std::type_identity<HistoryStorage>) {
  namespace r = quarn_core::record;
  using W = quarn_core::record::Write;
  using R = HistoryStorage;
  return r::table<R>("HistoryStorage", r::required("day_files", &R::day_files),
                     r::required("total_bytes", &R::total_bytes),
                     r::required("total_rows", &R::total_rows),
                     r::optional("earliest_day", &R::earliest_day).write(W::always),
                     r::optional("latest_day", &R::latest_day).write(W::always),
                     r::required("retention_days", &R::retention_days));
}

// "storage": the figures, into an open object.
template <class Sink>
void write_storage_member(Sink& sink, const HistoryStorage& storage) {
  quarn_core::record::member(sink, "storage", storage);
}

}  // namespace quarn_history::history_store
