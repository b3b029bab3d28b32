#pragma once
// Project files in a test's data directory, written in the form the project
// store itself writes (pretty text and one line feed), and a small builder of
// screens whose units carry points bound to tags.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/oee/config.hpp"
#include "core/screen/screen.hpp"
#include "core/tag_table/tag_def.hpp"

namespace halvane_test {

class ScreenBuilder {
 public:
  explicit ScreenBuilder(std::string id, std::string title = "画面");
  // A unit with one point per tag name.
  ScreenBuilder& unit(std::string id, std::string name, const std::vector<std::string>& tags = {});
  ScreenBuilder& parent(std::string id);
  [[nodiscard]] quarn_core::screen::Screen build() const { return screen_; }
  // NOLINTNEXTLINE(google-explicit-constructor): reads as a screen where one is wanted
  operator quarn_core::screen::Screen() const { return screen_; }

 private:
  quarn_core::screen::Screen screen_;
};

class ProjectDir {
 public:
  explicit ProjectDir(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
  [[nodiscard]] std::filesystem::path project() const { return data_dir_ / "project"; }
  // project/screens/<folder>/screen.json
  [[nodiscard]] std::filesystem::path screen_file(std::string_view folder) const;
  [[nodiscard]] std::filesystem::path file(std::string_view name) const { return project() / name; }

  // Writes the screen into the folder named after its id unless told otherwise.
  std::filesystem::path screen(const quarn_core::screen::Screen& s,
                               std::string_view folder = {}) const;
  std::filesystem::path tags(const std::vector<quarn_core::tag_table::TagDef>& tags) const;
  std::filesystem::path alarms(const std::vector<quarn_core::alarm::AlarmRule>& rules) const;
  std::filesystem::path history(const std::vector<quarn_core::history::HistoryGroup>& groups) const;
  std::filesystem::path oee(const quarn_core::oee::OeeProjectConfig& config) const;
  // Any bytes below the data directory, folders created.
  std::filesystem::path raw(const std::filesystem::path& rel, std::string_view bytes) const;
  // A file's bytes; "<missing>" when it cannot be read.
  [[nodiscard]] static std::string bytes(const std::filesystem::path& path);
  // Every regular file below `root` (none when it does not exist): its path
  // relative to `root` -> its bytes, so a test can compare a whole tree.
  [[nodiscard]] static std::map<std::string, std::string> files_below(const std::filesystem::path& root);

 private:
  std::filesystem::path data_dir_;
};

quarn_core::tag_table::TagDef tag_named(std::string name);
quarn_core::alarm::AlarmRule rule_on(std::string id, std::string tag);
quarn_core::history::HistoryGroup group_named(std::string id, std::vector<std::string> tags = {});
quarn_core::oee::EquipmentOeeConfig equipment_of(std::string screen_id, std::string unit_id);

}  // namespace halvane_test
