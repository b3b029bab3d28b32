#include "server/runtime/calc_tags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "collect/ulto/timestamp.hpp"
#include "core/oee/shift.hpp"
#include "core/screen/screen_summary.hpp"
#include "core/text/white_space.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "tags/expr/calc_tags.hpp"

namespace halvane::runtime {

namespace {

namespace tt = quarn_core::tag_table;
using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;

// How far scale may lie from 1 and offset from 0 while the pair still counts as no scaling, in
// which case the raw value is passed on untouched.
constexpr double kIdentityTolerance = 1e-12;

// One snapshot point with a tag, read from a snapshot the store shares.
using PointSample = quarn_collect::realtime::LivePoint;

// One of the store's latest samples, under the name it is stored by.
struct StoredSample {
  // Name and sample are copies because the store may change once its lock is released; slot keys
  // and pointers refer into these copies.
  std::string name;
  quarn_collect::ulto::UltoSample sample;
};

// Which layer holds a name at the moment. Precedence comes from the order in which the layers are
// written, not from the order of these values.
enum class From : std::uint8_t { none, point, sample, system };

// What a name shows so far, and the table's tag of that name.
struct Slot {
  // The pointers in a slot are borrowed from the table, snapshots, samples and system tags, so
  // those must outlive it.
  const TagDef* def = nullptr;
  From from = From::none;
  Scaling scaling;  // of the definition that scales the candidate
  const PointSample* point = nullptr;
  const quarn_collect::ulto::UltoSample* sample = nullptr;
  // Not const, unlike the others, because the winning system value is moved out rather than
  // copied.
  LiveValue* system = nullptr;
};

using Slots = std::unordered_map<std::string_view, Slot>;

// A tag nobody wrote: internal tags at their initial value, the others
// without one.
LiveValue default_value(const TagDef& tag) {
  LiveValue live{.name = tag.name,
                 .value = std::nullopt,
                 .quality = PointQuality::not_inited,
                 .updated_at = {},
                 .source = {}};
  // An internal tag without an initial value stays not_inited with no value; with one it counts as
  // good from the start.
  switch (tag.kind) {
    case tt::TagKind::internal:
      live.value = tag.initial_value;
      if (tag.initial_value) live.quality = PointQuality::good;
      live.source = "internal";
      break;
    case tt::TagKind::system:
      live.source = "system";
      break;
    default:
      live.source = "unpolled";
      break;
  }
  return live;
}

// Pads with zeros so that the text has a fixed width for four-digit years: 7 March 2024 gives
// 2024-03-07.
std::string date_text(const std::chrono::year_month_day& d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

struct Shift {
  std::string name;
  bool previous_day = false;  // the shift began yesterday
};

// The first shift holding at `minute` of the day; shifts whose times do not
// read are skipped, and one starting where it ends never holds.
std::optional<Shift> current_shift(const std::vector<quarn_core::oee::ShiftDef>& shifts,
                                   std::uint32_t minute) {
  using quarn_core::oee::ShiftDef;
  for (const ShiftDef& shift : shifts) {
    const auto s = ShiftDef::parse_hhmm(shift.start_time);
    const auto e = ShiftDef::parse_hhmm(shift.end_time);
    if (!s || !e) continue;
    // Both forms include the start minute and exclude the end minute, so adjoining shifts never
    // both hold. A shift from 20:00 to 08:00 has s = 1200 and e = 480 and takes the second branch:
    // 21:00 (1260) belongs to today, while 02:00 (120) lies before e and is reported as begun
    // yesterday.
    if (*s <= *e) {
      if (*s <= minute && minute < *e) return Shift{shift.name, false};
    } else if (minute >= *s || minute < *e) {
      return Shift{shift.name, minute < *e};
    }
  }
  return std::nullopt;
}

// Every character that is not an ASCII letter or digit becomes one "_".
std::string name_part(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  // Works byte by byte: "ch-1" becomes "ch_1", and an id of one three-byte character followed by
  // "1" becomes "_1", since the lead byte writes the "_" and its continuation bytes are skipped.
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('_');
    // The rest of a multi-byte character belongs to the same "_".
    if (c >= 0xC0)
      while (i + 1 < id.size() && (static_cast<unsigned char>(id[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

}  // namespace

namespace {

// The value a tag shows for a raw reading: none unless good, scaled and
// rounded by the tag when it is a number.
void write_engineering(std::optional<PointValue>& out, const Scaling& scaling,
                       const std::optional<PointValue>& raw, PointQuality quality) {
  // Quality decides before the value does: a reading that is not good shows no value even when the
  // source still carries one.
  if (quality != PointQuality::good || !raw) {
    out.reset();
    return;
  }
  // Texts and other non-numbers cannot be scaled, and an identity scaling returns here too, before
  // the rounding below.
  if (scaling.identity || !raw->is_number()) {
    out = raw;
    return;
  }
  // With scale 0.1, offset 5 and one decimal (factor 10), a raw 123.4 becomes 17.34, then 173.4,
  // rounds to 173 and shows as 17.3. A factor of zero means that the tag sets no decimals.
  double value = raw->as_number() * scaling.scale + scaling.offset;
  if (scaling.factor != 0.0)
    value = std::round(value * scaling.factor) /
            scaling.factor;  // std::round rounds halves away from zero
  out = PointValue(value);
}

// engineering_value written over a cell of the last pass, whose texts lend
// their storage: a pass rewrites every cell.
void assign_engineering_value(std::optional<LiveValue>& cell, const Scaling& scaling,
                              std::string_view name, const std::optional<PointValue>& raw,
                              PointQuality quality, std::string_view updated_at,
                              std::string_view source) {
  // The cell may still hold the record of the last pass, possibly of another source, so each field
  // below has to be overwritten. Assigning into the strings reuses their capacity instead of
  // allocating anew.
  if (!cell) cell.emplace();
  LiveValue& live = *cell;
  live.name.assign(name);
  write_engineering(live.value, scaling, raw, quality);
  live.quality = quality;
  live.updated_at.assign(updated_at);
  live.source.assign(source);
}

}  // namespace

// Computed once per tag so that the power of ten is not taken again for each value. A null tag,
// meaning a name the table does not define, keeps the default scaling. Zero decimals gives factor
// 1, which rounds to whole numbers and differs from having no decimals set.
Scaling Scaling::of(const TagDef* tag) noexcept {
  Scaling out;
  if (!tag) return out;
  out.scale = tag->scale;
  out.offset = tag->offset;
  out.identity = std::abs(tag->scale - 1.0) <= kIdentityTolerance &&
                 std::abs(tag->offset) <= kIdentityTolerance;
  if (tag->decimals) out.factor = std::pow(10.0, *tag->decimals);
  return out;
}

namespace {

// Takes a ready Scaling, so the winners in evaluate_calc_tags can use the one noted in their slot,
// which may come from a definition with a trimmed name.
LiveValue scaled_value(const Scaling& scaling, std::string name,
                       const std::optional<PointValue>& raw, PointQuality quality,
                       std::string updated_at, std::string source) {
  LiveValue live{.name = std::move(name),
                 .value = std::nullopt,
                 .quality = quality,
                 .updated_at = std::move(updated_at),
                 .source = std::move(source)};
  write_engineering(live.value, scaling, raw, quality);
  return live;
}

}  // namespace

LiveValue engineering_value(const TagDef* tag, std::string name,
                            const std::optional<PointValue>& raw, PointQuality quality,
                            std::string updated_at, std::string source) {
  return scaled_value(Scaling::of(tag), std::move(name), raw, quality, std::move(updated_at),
                      std::move(source));
}

namespace {

// The project's screen ids, listed before the store lock, which the file
// reads would otherwise hold; the cache reads only files that changed.
std::vector<std::string> listed_screen_ids(CollectRuntime& runtime) {
  // Without a data directory, or when the listing fails, the list stays empty: the point layer is
  // then missing while the other layers still apply.
  std::vector<std::string> ids;
  if (!runtime.data_dir) return ids;
  if (auto listed = runtime.screen_cache->list(*runtime.data_dir)) {
    ids.reserve(listed->size());
    for (auto& summary : *listed) ids.push_back(std::move(summary.id));
  }
  return ids;
}

}  // namespace

// Each layer only notes, per name, which candidate holds it so far; the
// winners alone are turned into records, in name order, so the ordered map
// is built once from the end instead of searched for every candidate.
LiveValues evaluate_calc_tags(CollectRuntime& runtime, std::span<const TagDef> tags,
                              const UltoSamples* tick_samples) {
  // Read once, so that the calculated tags of one pass are all evaluated with the same time text.
  const std::string stamp = quarn_collect::ulto::local_clock_text(runtime.clock.local_now());

  std::vector<std::string> screen_ids = listed_screen_ids(runtime);

  // The snapshots are shared, never changed: read after the lock, uncopied.
  std::vector<std::shared_ptr<const quarn_collect::realtime::ScreenLive>> snapshots;
  std::vector<StoredSample> stored;
  {
    // Held for this block alone. The shared pointers keep the snapshots alive after the store has
    // moved on to newer ones, which is what lets the code below point into them without the lock.
    auto store = runtime.realtime.lock();
    snapshots.reserve(screen_ids.size());
    for (const std::string& id : screen_ids)
      if (auto snapshot = store->shared_snapshot(id)) snapshots.push_back(std::move(snapshot));
    const UltoSamples& latest = store->latest();
    stored.reserve(latest.size());
    for (const auto& [name, sample] : latest) stored.push_back({name, sample});
  }
  std::vector<const PointSample*> points;
  for (const auto& snapshot : snapshots)
    for (const auto& [point_id, point] : snapshot->points)
      if (!quarn_core::text::trim(point.tag).empty()) points.push_back(&point);
  // Called after the store lock is released, since it takes the locks of the shift settings, the
  // configuration and the channel status itself.
  SystemTags system = system_tags(runtime);

  // The keys are views into the table, the points, the stored and tick samples and the system
  // names. None of these may be changed or destroyed while the slots are in use. References to
  // slots survive the growth of the map, so the pointers collected further down stay good.
  Slots slots;
  slots.reserve(tags.size() + points.size() / 4 + 16);
  // Definitions go in first because the layers below look at them for scaling and for the
  // calculated kind. Of two definitions with one name, the later one counts.
  for (const TagDef& t : tags) slots[t.name].def = &t;

  for (const PointSample* sample : points) {
    const PointSample& p = *sample;
    Slot& slot = slots[p.tag];
    const std::string_view trimmed = quarn_core::text::trim(p.tag);
    const TagDef* def = slot.def;
    // A point tagged " Temp " keeps that spelling as its name but is scaled by the definition of
    // "Temp". Looking it up with find rather than the subscript avoids adding an empty slot for
    // the trimmed name.
    if (trimmed.size() != p.tag.size()) {
      const auto found = slots.find(trimmed);
      def = found == slots.end() ? nullptr : found->second.def;
    }
    // Several points may carry the same tag; the last one in screen and point order wins.
    slot.from = From::point;
    slot.point = &p;
    slot.scaling = Scaling::of(def);
  }
  for (const StoredSample& s : stored) {
    Slot& slot = slots[s.name];
    // A stored sample under a calculated tag's name is passed over, so it cannot replace what a
    // point gave. Tick samples below have no such exception.
    if (slot.def && slot.def->kind == tt::TagKind::calc) continue;
    slot.from = From::sample;
    slot.sample = &s.sample;
    slot.scaling = Scaling::of(slot.def);
  }
  if (tick_samples) {
    for (const auto& [name, sample] : *tick_samples) {
      Slot& slot = slots[name];
      slot.from = From::sample;
      slot.sample = &sample;
      slot.scaling = Scaling::of(slot.def);
    }
  }
  for (auto& [name, live] : system.values) {
    Slot& slot = slots[name];
    slot.from = From::system;
    slot.system = &live;
  }

  std::vector<std::pair<std::string_view, Slot*>> named;
  named.reserve(slots.size());
  for (auto& [name, slot] : slots) {
    // A calculated tag that no layer wrote gets no default record here; it is left to the
    // evaluation at the end.
    if (slot.from == From::none && (!slot.def || slot.def->kind == tt::TagKind::calc)) continue;
    named.emplace_back(name, &slot);
  }
  // The map below is filled with a hint at its end, which is cheap only when the names arrive in
  // the map's own order.
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  LiveValues map;
  for (const auto& [name, slot] : named) {
    LiveValue live;
    switch (slot->from) {
      case From::point:
        live =
            scaled_value(slot->scaling, slot->point->tag, slot->point->value,
                              slot->point->quality, slot->point->updated_at, slot->point->source);
        break;
      case From::sample:
        live = scaled_value(slot->scaling, std::string(name), slot->sample->value,
                                 slot->sample->quality, slot->sample->time, "ulto");
        break;
      case From::system:
        live = std::move(*slot->system);
        break;
      case From::none:
        live = default_value(*slot->def);
        break;
    }
    map.emplace_hint(map.end(), std::string(name), std::move(live));
  }

  // Runs last because formulas read the other tags from the map, which must hold the final winner
  // for each name by now.
  quarn_tags::expr::evaluate_all_calc_tags(tags, map, stamp, runtime.formulas.get());
  return map;
}

// A name's number is its position in names_, with the first list kept in front unchanged. From {A,
// B} and {B, C} come A = 0, B = 1 and C = 2. The numbers index the cells, the slots and the cached
// definitions, so they must stay fixed for the life of the object.
CellNames::CellNames(std::span<const std::string> first, std::span<const std::string> more) {
  names_.reserve(first.size() + more.size());
  names_.assign(first.begin(), first.end());
  {
    std::unordered_set<std::string_view> seen(first.begin(), first.end());
    for (const std::string& name : more)
      if (seen.insert(name).second) names_.push_back(name);
  }
  numbers_.reserve(names_.size());
  for (std::uint32_t n = 0; n < names_.size(); ++n) numbers_.emplace(names_[n], n);
}

std::optional<std::uint32_t> CellNames::number_of(std::string_view name) const {
  const auto it = numbers_.find(name);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

// The lock is a member, so the cache stays guarded for as long as the Lookups exists, and
// references obtained from it should not be kept beyond that.
CellNames::Lookups::Lookups(const CellNames& names, const TagIndex& index)
    : names_(&names), index_(&index), lock_(names.cache_->mutex) {
  Cache& cache = *names.cache_;
  // The cache recognises a table by the address of its index, so an index has to be treated as
  // unchanging while it is in use. A different index drops the cells of all screens too, because
  // their scalings came from the old definitions.
  if (cache.index != &index) {
    cache.index = &index;
    cache.screens.clear();
    cache.defs.assign(names.size(), nullptr);
    for (std::uint32_t n = 0; n < names.size(); ++n)
      if (const auto it = index.find(names.name(n)); it != index.end()) cache.defs[n] = it->second;
    cache.scalings.clear();
    cache.scalings.reserve(names.size());
    for (const TagDef* def : cache.defs) cache.scalings.push_back(Scaling::of(def));
  }
  defs_ = &cache.defs;
  scalings_ = &cache.scalings;
}

// Gives one cell per point, in the iteration order of `points`, which the caller walks in step. A
// cell depends on nothing but the point's tag and the index, so comparing the tags in order is
// enough to tell whether the kept cells still hold; changed values alone rebuild nothing.
const std::vector<CellNames::PointCell>& CellNames::Lookups::points(
    std::string_view screen_id, const quarn_collect::realtime::LivePoints& points) {
  auto& screens = names_->cache_->screens;
  auto entry = screens.find(screen_id);
  if (entry == screens.end()) entry = screens.emplace(std::string(screen_id), ScreenPoints{}).first;
  ScreenPoints& kept = entry->second;
  bool same = kept.tags.size() == points.size();
  if (same) {
    std::size_t i = 0;
    for (const auto& [id, point] : points)
      if (kept.tags[i++] != point.tag) {
        same = false;
        break;
      }
  }
  if (same) return kept.cells;
  kept.tags.clear();
  kept.cells.clear();
  for (const auto& [id, point] : points) {
    kept.tags.push_back(point.tag);
    PointCell cell;
    const std::string_view trimmed = quarn_core::text::trim(point.tag);
    if (!trimmed.empty()) {
      // The number is looked up by the tag as written and the scaling by the trimmed tag, matching
      // how evaluate_calc_tags treats a tag with spaces around it.
      if (const auto n = names_->number_of(point.tag)) {
        cell.number = static_cast<std::int32_t>(*n);
        if (const auto it = index_->find(trimmed); it != index_->end())
          cell.scaling = Scaling::of(it->second);
      }
    }
    kept.cells.push_back(cell);
  }
  return kept.cells;
}

// The layers of evaluate_calc_tags name by name: a name's last point, then its
// stored sample (not for a calculated tag), its tick sample and its system
// tag, each replacing the one before; a table tag nobody wrote gets its
// default, unless calculated.
void layered_cells(CollectRuntime& runtime, const TagIndex& defs, const CellNames& names,
                   const UltoSamples* tick_samples, const ScreenListing* listing, Cells& cells) {
  std::vector<std::string> listed;
  if (listing == nullptr) listed = listed_screen_ids(runtime);
  const std::vector<std::string>& screen_ids = listing != nullptr ? listing->ids : listed;
  // The thread's room, emptied on the way out so that no snapshot outlives
  // the call.
  thread_local std::vector<
      std::pair<std::string_view, std::shared_ptr<const quarn_collect::realtime::ScreenLive>>>
      snapshots;
  struct Release {
    ~Release() { snapshots.clear(); }
  } release;
  snapshots.clear();
  // Empty when the store holds no sample (a simulated plant).
  std::vector<std::optional<quarn_collect::ulto::UltoSample>> stored;
  {
    auto store = runtime.realtime.lock();
    snapshots.reserve(screen_ids.size());
    for (const std::string& id : screen_ids)
      if (auto snapshot = store->shared_snapshot(id)) snapshots.emplace_back(id, std::move(snapshot));
    const UltoSamples& latest = store->latest();
    if (!latest.empty()) stored.resize(names.size());
    if (!latest.empty())
      for (std::uint32_t n = 0; n < names.size(); ++n)
        if (const auto it = latest.find(names.name(n)); it != latest.end()) stored[n] = it->second;
  }
  // Rewritten in place pass after pass; the room is the pool thread's, as
  // every value is assigned whichever runtime wrote it last.
  thread_local SystemTagRoom system_room;
  write_system_tags(runtime, system_room);
  SystemTags& system = system_room.tags;

  // The winner of each cell so far; the room stays for the next pass, whose
  // names are as many.
  struct Layer {
    From from = From::none;
    const Scaling* scaling = nullptr;  // held by the lookups or the cells' cache
    const PointSample* point = nullptr;
    const quarn_collect::ulto::UltoSample* sample = nullptr;
    const LiveValue* system = nullptr;
  };
  thread_local std::vector<Layer> layers;
  layers.assign(names.size(), Layer{});
  CellNames::Lookups lookups = names.lookups(defs);
  for (const auto& [screen_id, snapshot] : snapshots) {
    const std::vector<CellNames::PointCell>& cells_of = lookups.points(screen_id, snapshot->points);
    std::size_t i = 0;
    for (const auto& [point_id, point] : snapshot->points) {
      const CellNames::PointCell& cell = cells_of[i++];
      if (cell.number < 0) continue;
      Layer& layer = layers[static_cast<std::size_t>(cell.number)];
      layer.from = From::point;
      layer.point = &point;
      layer.scaling = &cell.scaling;
    }
  }
  if (!stored.empty() || tick_samples) {
    for (std::uint32_t n = 0; n < names.size(); ++n) {
      Layer& layer = layers[n];
      const TagDef* def = lookups.def(n);
      if (!stored.empty() && stored[n] && !(def && def->kind == tt::TagKind::calc)) {
        layer.from = From::sample;
        layer.sample = &*stored[n];
        layer.scaling = &lookups.scaling(n);
      }
      if (tick_samples) {
        if (const auto it = tick_samples->find(names.name(n)); it != tick_samples->end()) {
          layer.from = From::sample;
          layer.sample = &it->second;
          layer.scaling = &lookups.scaling(n);
        }
      }
    }
  }
  for (auto& [name, live] : system.values) {
    const auto n = names.number_of(name);
    if (!n) continue;
    layers[*n].from = From::system;
    layers[*n].system = &live;
  }

  cells.resize(names.size());
  for (std::uint32_t n = 0; n < names.size(); ++n) {
    const Layer& layer = layers[n];
    switch (layer.from) {
      case From::point:
        assign_engineering_value(cells[n], *layer.scaling, names.name(n), layer.point->value,
                                 layer.point->quality, layer.point->updated_at,
                                 layer.point->source);
        break;
      case From::sample:
        assign_engineering_value(cells[n], *layer.scaling, names.name(n), layer.sample->value,
                                 layer.sample->quality, layer.sample->time, "ulto");
        break;
      case From::system:
        cells[n] = *layer.system;
        break;
      case From::none:
        if (const TagDef* def = lookups.def(n); def && def->kind != tt::TagKind::calc)
          cells[n] = default_value(*def);
        else
          cells[n].reset();
        break;
    }
  }
}

// Brings `out` to the calculated records of this pass by editing it in place, so entries that
// remain keep their nodes and string storage.
void calc_records(CollectRuntime& runtime, const TagIndex& defs,
                  const quarn_tags::expr::CalcProgram& program, const CellNames& names,
                  const UltoSamples* tick_samples, const ScreenListing* listing,
                  UltoSamples& out) {
  if (program.empty()) {
    out.clear();
    return;
  }
  const std::string stamp = quarn_collect::ulto::local_clock_text(runtime.clock.local_now());
  // The cells are moved out and put back at the end, so the lock is held for the move and not
  // during file work or evaluation. Their old content does not matter, as layered_cells rewrites
  // or empties each one.
  Cells cells = std::move(*runtime.calc_values.lock());
  layered_cells(runtime, defs, names, tick_samples, listing, cells);
  quarn_tags::expr::Bindings bindings = std::move(*runtime.calc_bindings.lock());
  program.evaluate(cells, stamp, bindings);
  *runtime.calc_bindings.lock() = std::move(bindings);
  // Both in name order: one walk keeps, adds and drops entries.
  auto at = out.begin();
  // Relies on the numbers being listed in name order. If `out` holds A, C, D and this pass yields
  // B and C, then A is erased, B is inserted before C, C is overwritten and D goes with the final
  // erase.
  for (const std::uint32_t n : program.calc_numbers()) {
    // A calculated tag left without a record is skipped, and an older entry of that name is
    // dropped as the walk moves past it.
    if (!cells[n]) continue;
    const std::string& name = names.name(n);
    while (at != out.end() && at->first < name) at = out.erase(at);
    if (at == out.end() || at->first != name) at = out.emplace_hint(at, name, quarn_collect::ulto::UltoSample{});
    const tt::LiveValue& record = *cells[n];
    quarn_collect::ulto::UltoSample& sample = at->second;
    sample.tag = name;
    sample.time = record.updated_at;
    sample.value = record.value;
    sample.quality = record.quality;
    ++at;
  }
  out.erase(at, out.end());
  *runtime.calc_values.lock() = std::move(cells);
}

LiveValues calc_samples(CollectRuntime& runtime, const std::vector<TagDef>& tags,
                        const CalcNames& calc_names,
                        const quarn_collect::driver::DriverResult<UltoSamples>* read) {
  if (calc_names.empty()) return {};
  // A missing or failed read evaluates without tick samples, so calculated tags then rest on the
  // stored values.
  LiveValues all = evaluate_calc_tags(runtime, tags, read && read->has_value() ? &**read : nullptr);
  // Both in name order: one walk, no search per value.
  LiveValues out;
  auto name = calc_names.begin();
  for (auto it = all.begin(); it != all.end() && name != calc_names.end();) {
    // Whichever side has the smaller name advances, so a calculated name without a value is simply
    // left out. Both sequences must be sorted the same way.
    const int order = it->first.compare(*name);
    if (order < 0) {
      ++it;
    } else if (order > 0) {
      ++name;
    } else {
      // Taken before the extraction, after which `it` no longer belongs to `all` and could not be
      // advanced. Moving the node over saves copying the record.
      auto next = std::next(it);
      out.insert(out.end(), all.extract(it));
      it = next;
      ++name;
    }
  }
  return out;
}

namespace {

// Whether `room` holds the definitions of the channels `config` puts in force;
// compared in place, since effective_channels() copies them.
bool same_channels(const SystemTagRoom& room, const CollectConfig& config) {
  if (room.slots.empty() || room.slots.size() != room.tags.tags.size()) return false;
  // The implicit channel is made of the mode, the gateway address and the period.
  if (config.channels.empty())
    return room.implicit && room.mode == config.mode && room.ulto_url == config.ulto_url &&
           room.poll_interval_ms == config.poll_interval_ms;
  return !room.implicit && room.channels == config.channels;
}

void keep_channels(SystemTagRoom& room, const CollectConfig& config) {
  room.channels = config.effective_channels();
  room.implicit = config.channels.empty();
  room.mode = config.mode;
  room.ulto_url = config.ulto_url;
  room.poll_interval_ms = config.poll_interval_ms;
}

// The definitions and value entries of `room.channels`; the values are
// assigned after.
void make_definitions(SystemTagRoom& room) {
  SystemTags& out = room.tags;
  out = SystemTags{};
  out.tags.reserve(5 + 3 * room.channels.size());
  using DT = tt::DataType;
  system_channel_tags(out, "System_Date", "系统当前日期", DT::string, "", {});
  system_channel_tags(out, "System_Time", "系统当前时间", DT::string, "", {});
  system_channel_tags(out, "System_DateTime", "系统当前日期时间", DT::string, "", {});
  system_channel_tags(out, "System_Shift", "当前运行班次", DT::string, "", {});
  system_channel_tags(out, "System_ShiftDate", "当前班次归属日期", DT::string, "", {});
  for (const quarn_core::channel::ChannelConfig& channel : room.channels) {
    const std::string part = name_part(channel.id);
    system_channel_tags(out, fmt::format("System_Ch_{}_Online", part),
                        fmt::format("通道「{}」在线状态", channel.name), DT::bool_, "", {});
    system_channel_tags(out, fmt::format("System_Ch_{}_LatencyMs", part),
                        fmt::format("通道「{}」最近采集耗时", channel.name), DT::float_, "ms", {});
    system_channel_tags(out, fmt::format("System_Ch_{}_Errors", part),
                        fmt::format("通道「{}」连续失败次数", channel.name), DT::int_, "次", {});
  }
  // Two channels whose ids give one name share its entry; the later one's
  // value stands, as it is written last.
  room.slots.clear();
  room.slots.reserve(out.tags.size());
  for (const TagDef& t : out.tags) room.slots.push_back(&out.values.find(t.name)->second);
}

void assign_value(LiveValue& live, const std::string& updated_at, PointValue value) {
  live.value = std::move(value);
  live.updated_at = updated_at;
}

// A text kept where it did not change, so that its room stays.
void assign_text(LiveValue& live, const std::string& updated_at, std::string_view text) {
  const std::string* held = live.value ? live.value->if_text() : nullptr;
  if (held == nullptr || *held != text) live.value = PointValue(text);
  live.updated_at = updated_at;
}

}  // namespace

void write_system_tags(CollectRuntime& runtime, SystemTagRoom& room) {
  std::shared_ptr<const quarn_core::oee::OeeProjectConfig> oee = *runtime.oee_config.value.lock();
  {
    const auto config = runtime.config.read();
    if (!same_channels(room, *config)) {
      keep_channels(room, *config);
      make_definitions(room);
    }
  }

  const quarn_core::LocalTime now = runtime.clock.local_now();
  const std::chrono::year_month_day today{std::chrono::year(now.year),
                                          std::chrono::month(static_cast<unsigned>(now.month)),
                                          std::chrono::day(static_cast<unsigned>(now.day))};
  const auto minute = static_cast<std::uint32_t>(now.hour * 60 + now.minute);
  static const std::vector<quarn_core::oee::ShiftDef> kNoShifts;
  const std::optional<Shift> shift = current_shift(oee ? oee->shifts : kNoShifts, minute);
  const std::chrono::year_month_day shift_day =
      shift && shift->previous_day
          ? std::chrono::year_month_day(std::chrono::sys_days(today) - std::chrono::days(1))
          : today;

  SystemTags& out = room.tags;
  out.updated_at = quarn_collect::ulto::local_clock_text(now);
  const std::string& at = out.updated_at;
  quarn_core::write_local_date_time_text(now, room.date_time);
  assign_text(*room.slots[0], at, date_text(today));
  assign_text(*room.slots[1], at, at);
  assign_text(*room.slots[2], at, room.date_time);
  assign_text(*room.slots[3], at, shift ? std::string_view(shift->name) : std::string_view("全天"));
  assign_text(*room.slots[4], at, date_text(shift_day));

  auto status = runtime.channel_status.lock();
  std::size_t slot = 5;
  for (const quarn_core::channel::ChannelConfig& channel : room.channels) {
    const auto found = status->find(channel.id);
    const bool answering = channel.kind == quarn_core::channel::ChannelKind::sim ||
                           (found != status->end() && found->second.online);
    const bool online = channel.enabled && answering;
    std::uint64_t last_rtt_ms = 0;
    std::uint32_t consecutive_failures = 0;
    if (found != status->end()) {
      last_rtt_ms = found->second.last_rtt_ms;
      consecutive_failures = found->second.consecutive_failures;
    }
    assign_value(*room.slots[slot++], at, online);
    assign_value(*room.slots[slot++], at, static_cast<double>(last_rtt_ms));
    assign_value(*room.slots[slot++], at, consecutive_failures);
  }
}

SystemTags system_tags(CollectRuntime& runtime) {
  SystemTagRoom room;
  write_system_tags(runtime, room);
  return std::move(room.tags);
}

}  // namespace halvane::runtime
