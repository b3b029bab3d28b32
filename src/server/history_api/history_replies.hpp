#pragma once
// The replies of the history endpoints that are not a single record of the
// stores: the settings view, the purge result and the query result.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/history/group.hpp"
#include "core/json/emitter.hpp"
#include "core/record/fields.hpp"
#include "history/history_store/series.hpp"
#include "history/history_store/storage.hpp"

namespace halvane::history_api {

// One row of the tag table as the group editor lists it.
struct HistoryTagView {
  std::string name{};
  std::string desc{};
  std::string unit{};
  std::string group{};
  bool is_numeric = true;  // every data type but text

  friend bool operator==(const HistoryTagView&, const HistoryTagView&) = default;
};

constexpr auto record_table(std::type_identity<HistoryTagView>) {
  namespace r = quarn_core::record;
  using R = HistoryTagView;
  return r::table<R>("HistoryTagView", r::required("name", &R::name), r::required("desc", &R::desc),
                     r::required("unit", &R::unit), r::required("group", &R::group),
                     r::required("is_numeric", &R::is_numeric));
}

struct HistoryConfigReply {
  std::vector<quarn_core::history::HistoryGroup> groups{};
  quarn_history::history_store::HistoryStorage storage{};
  std::vector<HistoryTagView> tags{};
  std::optional<std::string> config_error{};
  bool read_only = true;
};

// The keys in the order above; `config_error` only when there is one.
[[nodiscard]] quarn_core::Status write_reply_body(quarn_core::json::Emitter& e,
                                                  const HistoryConfigReply& reply);

struct PurgeReply {
  std::uint64_t removed_days = 0;
  quarn_history::history_store::HistoryStorage storage{};
};

[[nodiscard]] quarn_core::Status write_reply_body(quarn_core::json::Emitter& e,
                                                  const PurgeReply& reply);

struct HistoryQueryReply {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<quarn_history::history_store::HistorySeries> series{};
  bool read_only = true;
};

constexpr auto record_table(std::type_identity<HistoryQueryReply>) {
  namespace r = quarn_core::record;
  using R = HistoryQueryReply;
  return r::table<R>("HistoryQueryReply", r::required("start_ms", &R::start_ms),
                     r::required("end_ms", &R::end_ms), r::required("series", &R::series),
                     r::required("read_only", &R::read_only));
}

}  // namespace halvane::history_api
