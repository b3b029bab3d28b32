#pragma once
// The data-source reply: the collection settings in force and whether the
// source is read-only. `channels` is left out of `config` while there are none.

#include <type_traits>
#include <vector>

#include "collect/realtime/collect_config.hpp"
#include "core/record/fields.hpp"
#include "core/record/write.hpp"

namespace halvane::api {

using quarn_collect::realtime::CollectConfig;

struct DatasourceView {
  CollectConfig config{};
  bool read_only = true;

  friend bool operator==(const DatasourceView&, const DatasourceView&) = default;
};

constexpr auto record_table(std::type_identity<DatasourceView>) {
  namespace r = quarn_core::record;
  using R = DatasourceView;
  return r::table<R>("DatasourceView", r::required("config", &R::config),
                     r::required("read_only", &R::read_only));
}

}  // namespace halvane::api
