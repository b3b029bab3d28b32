#pragma once
// Everything the runtime knows about current values as one map of live values
// by tag name: screen snapshots, the store's samples, the tick's own reads,
// the system tags and the defaults of tags nobody wrote, with the calculated
// tags evaluated on top. The collection tick, the alarm pass, on-demand reads
// and the tag list all read this map.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collect/driver/driver_error.hpp"
#include "collect/realtime/collect_config.hpp"
#include "collect/realtime/realtime_store.hpp"
#include "collect/realtime/screen_live.hpp"
#include "collect/ulto/sample.hpp"
#include "core/screen/point_value.hpp"
#include "core/screen/point_words.hpp"
#include "core/tag_table/live_value.hpp"
#include "core/tag_table/tag_def.hpp"
#include "server/runtime/collect_mode_plan.hpp"
#include "server/runtime/pass_files.hpp"
#include "server/runtime/system_channel_tags.hpp"
#include "tags/expr/calc_tags.hpp"

namespace halvane::runtime {

struct CollectRuntime;

using quarn_collect::ulto::UltoSamples;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;
using quarn_core::tag_table::TagDef;

// The system tags of one clock reading: their definitions in table order and
// their values by name.
using SystemTags = SystemTagTarget;

// Names of the calculated tags of a table.
using CalcNames = std::set<std::string, std::less<>>;

// A sample as the tag shows it. A good number of a tag whose scale or offset
// is not the identity (beyond 1e-12) becomes raw × scale + offset, rounded to
// the tag's decimals half away from zero when it has them; any other good
// value stays as it is, unrounded; a sample of another quality has no value.
// `tag` is the sample's definition, null when it has none.
[[nodiscard]] LiveValue engineering_value(const TagDef* tag, std::string name,
                                          const std::optional<quarn_core::screen::PointValue>& raw,
                                          quarn_core::screen::PointQuality quality,
                                          std::string updated_at, std::string source);

// How a tag turns a good raw number into its value, read once from its
// definition (null: none) so that a pass need not visit the definition.
struct Scaling {
  double scale = 1.0;
  double offset = 0.0;
  double factor = 0.0;    // 10^decimals; 0 when the tag has no decimals
  bool identity = true;   // scale and offset within 1e-12 of the identity
  [[nodiscard]] static Scaling of(const TagDef* tag) noexcept;
};

// The map of live values, each layer replacing what earlier ones put under
// the same name: snapshot points of the listed screens, the store's latest
// samples (not of calculated tags), `tick_samples` when given, the system
// tags, then defaults for the table's other tags still missing; then the
// calculated tags are evaluated with one local "%H:%M:%S" stamp. Never fails;
// a screen listing that fails gives no snapshot values.
[[nodiscard]] LiveValues evaluate_calc_tags(CollectRuntime& runtime,
                                            std::span<const TagDef> tags,
                                            const UltoSamples* tick_samples = nullptr);

// Only the calculated tags of that map, with the samples of `read` when it
// succeeded. Empty at once, evaluating nothing, when `calc_names` is.
[[nodiscard]] LiveValues calc_samples(
    CollectRuntime& runtime, const std::vector<TagDef>& tags, const CalcNames& calc_names,
    const quarn_collect::driver::DriverResult<UltoSamples>* read = nullptr);

// A set of names, numbered once: the cells of a partial evaluation.
class CellNames {
 public:
  CellNames() = default;
  // `first` keep their numbers 0..n-1; `more` not among them follow, each once.
  explicit CellNames(std::span<const std::string> first, std::span<const std::string> more = {});
  CellNames(CellNames&&) noexcept = default;
  CellNames& operator=(CellNames&&) noexcept = default;
  CellNames(const CellNames&) = delete;
  CellNames& operator=(const CellNames&) = delete;

  [[nodiscard]] std::size_t size() const noexcept { return names_.size(); }
  [[nodiscard]] const std::string& name(std::uint32_t n) const { return names_[n]; }
  [[nodiscard]] std::optional<std::uint32_t> number_of(std::string_view name) const;

  // What the layers of every pass look up by name, found once: each name's
  // definition in the index the cells were numbered beside (it lives as
  // long as they do) with its scaling, and per screen the cell of each
  // snapshot point with the scaling of its tag. A screen's entry is checked point by
  // point against its tags and made anew when they differ.
  struct PointCell {
    std::int32_t number = -1;  // none
    Scaling scaling;           // of the point's trimmed tag
  };
  class Lookups {
   public:
    [[nodiscard]] const TagDef* def(std::uint32_t n) const noexcept { return (*defs_)[n]; }
    [[nodiscard]] const Scaling& scaling(std::uint32_t n) const noexcept {
      return (*scalings_)[n];
    }
    [[nodiscard]] const std::vector<PointCell>& points(
        std::string_view screen_id, const quarn_collect::realtime::LivePoints& points);

   private:
    friend class CellNames;
    Lookups(const CellNames& names, const TagIndex& index);
    const CellNames* names_;
    const TagIndex* index_;
    std::unique_lock<std::mutex> lock_;
    const std::vector<const TagDef*>* defs_ = nullptr;
    const std::vector<Scaling>* scalings_ = nullptr;
  };
  // Held while the pass reads them: passes on other threads wait.
  [[nodiscard]] Lookups lookups(const TagIndex& index) const { return Lookups(*this, index); }

 private:
  struct ScreenPoints {
    std::vector<std::string> tags;  // as the snapshot's points hold them
    std::vector<PointCell> cells;
  };
  struct Cache {
    std::mutex mutex;
    const TagIndex* index = nullptr;
    std::vector<const TagDef*> defs;
    std::vector<Scaling> scalings;  // of defs
    quarn_collect::realtime::ScreenMap<ScreenPoints> screens;  // searched by view
  };

  std::vector<std::string> names_;
  std::unordered_map<std::string_view, std::uint32_t> numbers_;  // views into names_
  std::unique_ptr<Cache> cache_ = std::make_unique<Cache>();
};

using Cells = std::vector<std::optional<LiveValue>>;

// For each name of `names`, the record the map of evaluate_calc_tags holds
// under it before the calculated tags are evaluated, or none where it holds
// nothing: the same layers, read only for these names. `defs` indexes the
// table the map would be built from. The project's screens are those of
// `listing` when given (a pass's own), else listed now.
void layered_cells(CollectRuntime& runtime, const TagIndex& defs, const CellNames& names,
                   const UltoSamples* tick_samples, const ScreenListing* listing, Cells& cells);

// The calculated tags' records of the map evaluate_calc_tags would give over
// `program`'s table (`defs` its index): what calc_samples gives, evaluating
// only the formulas over the names they read. Written into `out` as samples
// (tag the name, time the record's): `out` ends holding exactly those, its
// entries under names that stay rewritten in place, so a pass's map is
// made once and its texts keep their room.
void calc_records(CollectRuntime& runtime, const TagIndex& defs,
                  const quarn_tags::expr::CalcProgram& program, const CellNames& names,
                  const UltoSamples* tick_samples, const ScreenListing* listing,
                  UltoSamples& out);

// Date, time and shift (from the last good OEE configuration; "全天" when no
// shift holds), then per effective channel its online state, latency and
// failures in a row.
[[nodiscard]] SystemTags system_tags(CollectRuntime& runtime);

// The system tags of one pass, written over by the next: the definitions and
// value entries stay while the channels in force are equal to `channels`;
// otherwise they are made again. Every value and its time is assigned each
// time, so a room may be handed from any runtime to any other.
struct SystemTagRoom {
  SystemTags tags;                 // what system_tags gives
  std::vector<LiveValue*> slots;   // tags.values' entry of each definition
  // The channels in force when the definitions were made, and the settings
  // the implicit channel is made of when none is configured.
  std::vector<quarn_core::channel::ChannelConfig> channels;
  bool implicit = false;
  quarn_core::channel::DatasourceMode mode{};
  std::string ulto_url;
  std::uint64_t poll_interval_ms = 0;
  std::string date_time;  // scratch of the date-time text
};

// system_tags written into `room`.
void write_system_tags(CollectRuntime& runtime, SystemTagRoom& room);

}  // namespace halvane::runtime
