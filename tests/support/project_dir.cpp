/*
 * Writes project files for tests and reads them back as bytes. ScreenBuilder and the small
 * functions at the end make model objects with a few fields filled in; the ProjectDir methods turn
 * such objects into documents through the quarn_core writers and store them below the data folder.
 * Those writes all go through raw, while files_below and bytes give the contents back for
 * comparison.
 */
#include "support/project_dir.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/oee/config.hpp"
#include "core/screen/screen_json.hpp"
#include "core/tag_table/tag_def.hpp"

namespace halvane_test {

namespace fs = std::filesystem;
namespace qs = quarn_core::screen;

ScreenBuilder::ScreenBuilder(std::string id, std::string title) {
  screen_.id = std::move(id);
  screen_.title = std::move(title);
  screen_.archetype = "process";
}

ScreenBuilder& ScreenBuilder::unit(std::string id, std::string name,
                                   const std::vector<std::string>& tags) {
  // The reference holds only until the next unit is added, as the vector may then reallocate. Unit
  // "u1" with tag "T1" gets a point with id "u1-T1" and "T1" as both label and tag; repeating a
  // tag in the list repeats the id.
  qs::Unit& u = screen_.units.emplace_back();
  u.id = std::move(id);
  u.name = std::move(name);
  for (const auto& t : tags) {
    qs::PointDef& p = u.points.emplace_back();
    p.id = u.id + "-" + t;
    p.label = t;
    p.tag = t;
  }
  return *this;
}

ScreenBuilder& ScreenBuilder::parent(std::string id) {
  screen_.parent_screen_id = std::move(id);
  return *this;
}

namespace {

// A document its writer rejects ends in an exception carrying the joined error text, before raw
// touches any file.
std::string text_or_throw(quarn_core::Result<std::string> text) {
  if (!text) throw std::runtime_error(text.error().joined());
  return *text + "\n";
}

}  // namespace

fs::path ProjectDir::screen_file(std::string_view folder) const {
  return project() / "screens" / std::string(folder) / "screen.json";
}

// An empty folder means the screen's own id. The path is made relative again because raw puts
// data_dir_ in front.
fs::path ProjectDir::screen(const qs::Screen& s, std::string_view folder) const {
  return raw(fs::relative(screen_file(folder.empty() ? std::string_view(s.id) : folder), data_dir_),
             text_or_throw(qs::write_screen_file(s)));
}

fs::path ProjectDir::tags(const std::vector<quarn_core::tag_table::TagDef>& tags) const {
  return raw("project/tags.json", text_or_throw(quarn_core::tag_table::tags_document(tags)));
}

fs::path ProjectDir::alarms(const std::vector<quarn_core::alarm::AlarmRule>& rules) const {
  return raw("project/alarms.json", text_or_throw(quarn_core::alarm::alarm_rules_document(rules)));
}

fs::path ProjectDir::history(const std::vector<quarn_core::history::HistoryGroup>& groups) const {
  return raw("project/history.json",
             text_or_throw(quarn_core::history::history_groups_document(groups)));
}

fs::path ProjectDir::oee(const quarn_core::oee::OeeProjectConfig& config) const {
  return raw("project/oee.json", text_or_throw(quarn_core::oee::oee_document(config)));
}

// Maps each regular file's path, relative to root, to its bytes, so two snapshots can be compared
// directly. A missing root gives an empty map, and empty folders leave no trace.
std::map<std::string, std::string> ProjectDir::files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.emplace(fs::relative(e.path(), root).string(), bytes(e.path()));
  return out;
}

// Creates missing parent folders and replaces any earlier content. Binary mode keeps line endings
// exactly as given.
fs::path ProjectDir::raw(const fs::path& rel, std::string_view bytes) const {
  const fs::path p = data_dir_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

std::string ProjectDir::bytes(const fs::path& path) {
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; a directory also yields this
  // marker.
  if (!fs::is_regular_file(path, ec)) return "<missing>";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

quarn_core::tag_table::TagDef tag_named(std::string name) {
  quarn_core::tag_table::TagDef t;
  t.name = std::move(name);
  return t;
}

quarn_core::alarm::AlarmRule rule_on(std::string id, std::string tag) {
  quarn_core::alarm::AlarmRule r;
  r.id = std::move(id);
  // Built from r.id because the id parameter has already been moved from.
  r.name = "规则 " + r.id;
  r.tag = std::move(tag);
  r.threshold = 1.5;
  return r;
}

quarn_core::history::HistoryGroup group_named(std::string id, std::vector<std::string> tags) {
  quarn_core::history::HistoryGroup g;
  g.id = std::move(id);
  g.name = "分组 " + g.id;
  g.tags = std::move(tags);
  return g;
}

quarn_core::oee::EquipmentOeeConfig equipment_of(std::string screen_id, std::string unit_id) {
  quarn_core::oee::EquipmentOeeConfig e;
  e.screen_id = std::move(screen_id);
  e.unit_id = std::move(unit_id);
  // canonical_key takes no arguments, so the screen and unit ids are filled in before it is
  // called.
  e.id = e.canonical_key();
  e.device_name = "设备 " + e.unit_id;
  return e;
}

}  // namespace halvane_test
