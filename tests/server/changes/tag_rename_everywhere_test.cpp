// One rename carries the new name into every place that names the tag, and
// every entry that renames (the single update, the batch rename, a confirmed
// plan) runs that same rename: after each, every place in the files holds the
// new name.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "server/http/status_of.hpp"
#include "server/plans/apply_plan.hpp"
#include "server/plans/plan_store.hpp"
#include "server/project/project_files.hpp"
#include "server/project/screens.hpp"
#include "support/run_awaitable.hpp"
#include "server/support/tags_api_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace mp = halvane::plans;
using halvane_test::calc_tag;
using halvane_test::ScreenBuilder;
using halvane_test::tag_of;
using halvane_test::TagsApi;
using quarn_core::tag_table::TagKind;

// "Flow" in every kind of place: a unit point, a unit status, a link point,
// a formula, a rule's watched tag and its snapshot, a history group and the
// five signals of one equipment.
void write_everywhere(TagsApi& api) {
  // Other is a second valid tag that the rename must leave alone; it also serves as the name
  // already taken in the refusal test.
  api.project.tags({tag_of("Flow", TagKind::io), calc_tag("Sum", "Flow * 2"),
                    tag_of("Other", TagKind::io)});
  quarn_core::screen::Screen screen =
      ScreenBuilder("s1", "一").unit("u1", "泵", {"Flow"}).unit("u2", "阀", {"Other"}).build();
  screen.units[0].status_tag = "Flow";
  quarn_core::screen::Link& link = screen.links.emplace_back();
  link.from = "u1";
  link.to = "u2";
  // The link's point is a copy of u1's point, so it already carries Flow. Only the copy gets a new
  // id, which keeps the two points distinct.
  link.points.push_back(screen.units[0].points[0]);
  link.points.back().id = "link-flow";
  api.project.screen(screen);

  // Each rule names Flow in one role only: r1 watches it, r2 watches Other and merely snapshots
  // Flow. The probes read them by position, r1 at 0 and r2 at 1, so this order matters.
  auto watched = halvane_test::rule_on("r1", "Flow");
  auto snapshot = halvane_test::rule_on("r2", "Other");
  snapshot.snapshot_tags = {"Flow"};
  api.project.alarms({watched, snapshot});
  // Flow stands second, so a rewrite that looked only at a group's first tag would be caught. The
  // probe reads index 1 to match.
  api.project.history({halvane_test::group_named("g1", {"Other", "Flow"})});
  quarn_core::oee::OeeProjectConfig oee;
  auto& e = oee.equipments.emplace_back(halvane_test::equipment_of("s1", "u1"));
  e.run_tag = e.stop_tag = e.alarm_tag = e.output_tag = e.reject_tag = "Flow";
  api.project.oee(oee);
  api.mark_screens_collected();
}

// What one place holds, read back from the files.
using Probe = std::function<std::optional<std::string>(const fs::path& data_dir)>;

// Loads the screen afresh on each call, so the probe sees what is on disk and not a cached copy. A
// failed load gives nullopt, which equals no expected text and so fails the comparison.
std::optional<std::string> on_screen(const fs::path& dd,
                                     const std::function<std::optional<std::string>(
                                         const quarn_core::screen::Screen&)>& pick) {
  auto s = halvane::project::load_screen(dd, "s1");
  if (!s) return std::nullopt;
  return pick(*s);
}

// The signal is passed as a pointer to member, which lets one reader serve the five equipment
// probes. No config or no equipment gives nullopt.
std::optional<std::string> on_equipment(
    const fs::path& dd,
    std::optional<std::string> quarn_core::oee::EquipmentOeeConfig::*signal) {
  auto oee = halvane::project::load_oee_config(dd);
  if (!oee || oee->equipments.empty()) return std::nullopt;
  return oee->equipments[0].*signal;
}

// One spot that names the tag, with the text expected there before and after the rename. For the
// formula that is the whole expression, "Flow * 2" becoming "Flow2 * 2".
struct Place {
  const char* name;
  Probe read;
  std::string before;
  std::string after;
};

// The indexes in these probes mirror the order in which write_everywhere adds things. A new kind
// of place needs a line in both, or the rename of it goes untested.
std::vector<Place> places() {
  using E = quarn_core::oee::EquipmentOeeConfig;
  return {
      {"screen unit point",
       [](const fs::path& dd) {
         return on_screen(dd, [](const auto& s) { return s.units[0].points[0].tag; });
       },
       "Flow", "Flow2"},
      {"screen unit status",
       [](const fs::path& dd) {
         return on_screen(dd, [](const auto& s) { return s.units[0].status_tag; });
       },
       "Flow", "Flow2"},
      {"screen link point",
       [](const fs::path& dd) {
         return on_screen(dd, [](const auto& s) { return s.links[0].points[0].tag; });
       },
       "Flow", "Flow2"},
      {"calculated-tag formula",
       [](const fs::path& dd) -> std::optional<std::string> {
         auto tags = halvane::project::load_tags(dd);
         if (!tags) return std::nullopt;
         // Found by name, so the probe doesn't depend on where the table keeps Sum after a save.
         for (const auto& t : *tags)
           if (t.name == "Sum") return t.expression;
         return std::nullopt;
       },
       "Flow * 2", "Flow2 * 2"},
      {"alarm rule's watched tag",
       [](const fs::path& dd) -> std::optional<std::string> {
         auto rules = halvane::project::load_alarm_rules(dd);
         if (!rules || rules->empty()) return std::nullopt;
         return rules->at(0).tag;
       },
       "Flow", "Flow2"},
      {"alarm rule's snapshot tag",
       [](const fs::path& dd) -> std::optional<std::string> {
         auto rules = halvane::project::load_alarm_rules(dd);
         if (!rules || rules->size() < 2 || rules->at(1).snapshot_tags.empty())
           return std::nullopt;
         return rules->at(1).snapshot_tags[0];
       },
       "Flow", "Flow2"},
      {"history group tag",
       [](const fs::path& dd) -> std::optional<std::string> {
         auto groups = halvane::project::load_history_config(dd);
         if (!groups || groups->empty() || groups->at(0).tags.size() < 2) return std::nullopt;
         return groups->at(0).tags[1];
       },
       "Flow", "Flow2"},
      {"equipment run signal", [](const fs::path& dd) { return on_equipment(dd, &E::run_tag); },
       "Flow", "Flow2"},
      {"equipment stop signal", [](const fs::path& dd) { return on_equipment(dd, &E::stop_tag); },
       "Flow", "Flow2"},
      {"equipment alarm signal",
       [](const fs::path& dd) { return on_equipment(dd, &E::alarm_tag); }, "Flow", "Flow2"},
      {"equipment output counter",
       [](const fs::path& dd) { return on_equipment(dd, &E::output_tag); }, "Flow", "Flow2"},
      {"equipment reject counter",
       [](const fs::path& dd) { return on_equipment(dd, &E::reject_tag); }, "Flow", "Flow2"},
  };
}

struct Entry {
  const char* name;
  // Renames Flow to Flow2; an empty text when it succeeded, else why not.
  std::function<std::string(TagsApi&)> rename;
};

std::vector<Entry> entries() {
  // Builds a rename out of one HTTP call. The returned lambda outlives this function and holds
  // only views, so the arguments must be string literals, as they are below.
  const auto http = [](std::string_view method, std::string_view target, std::string_view body) {
    return [=](TagsApi& api) -> std::string {
      // The server starts only now, once the test has written its project files.
      api.start();
      const auto r = api.send(method, target, body);
      return r.status == 200 ? std::string() : std::to_string(r.status) + " " + r.body;
    };
  };
  return {
      {"PUT /api/tags/{name}", http("PUT", "/api/tags/Flow", R"({"name":"Flow2"})")},
      {"POST /api/tags/batch-rename",
       http("POST", "/api/tags/batch-rename", R"({"names":["Flow"],"suffix":"2"})")},
      {"plan rename_tag",
       [](TagsApi& api) -> std::string {
         // A plan takes two steps: the card is stored first, then applied by its id. This entry
         // calls apply_plan directly and needs no running server.
         auto card = api.state->plans->create_card(
             "rename_tag", mp::PlanAction(mp::PersistedAction(mp::RenameTag{"Flow", "Flow2"})));
         if (!card) return card.error().joined();
         auto applied = halvane_test::run_awaitable(mp::apply_plan(*api.state, card->id));
         return applied ? std::string() : applied.error().joined();
       }},
  };
}

// Each entry starts from a fresh project, since a rename rewrites the files. Reading every place
// beforehand proves that it held the old name, so a match afterwards can only come from the
// rename.
TEST(TagRenameEverywhere, EveryEntryRewritesEveryPlace) {
  for (const Entry& entry : entries()) {
    SCOPED_TRACE(entry.name);
    TagsApi api;
    write_everywhere(api);
    const fs::path& dd = api.project.data_dir();
    for (const Place& place : places())
      ASSERT_EQ(place.read(dd), place.before) << place.name << ": the fixture names the tag";

    const std::string failed = entry.rename(api);
    ASSERT_EQ(failed, "");
    for (const Place& place : places()) EXPECT_EQ(place.read(dd), place.after) << place.name;
  }
}

// One rule admits a new name at every entry, and one refuses the formulas
// the rename leaves broken: the same refusal, by text and status, whichever
// way the rename comes, and nothing written.
TEST(TagRenameEverywhere, EveryEntryAdmitsTheNewNameByTheSameRule) {
  // Status 200 with an empty text means the rename went through, which no row expects.
  struct Refused {
    unsigned status;
    std::string text;  // the refusal holds it
  };
  // Renames Flow to `to`: the refusal's status and outermost text.
  // Each entry words the broken-formula refusal its own way, before the messages.
  struct Way {
    const char* name;
    std::function<Refused(TagsApi&, const std::string&)> rename;
    std::string formula_wording;
  };
  const auto http = [](TagsApi& api, std::string_view method, const std::string& target,
                       const std::string& body) {
    api.start();
    const auto r = api.send(method, target, body);
    if (r.status == 200) return Refused{200, ""};
    // Takes the message out of the JSON body's "error" field, so it can be compared with the
    // plan's error text, which never passes through JSON.
    return Refused{r.status, quarn_core::json::parse(r.body)->as_object().find("error")->as_string()};
  };
  const Way ways[] = {
      {"PUT /api/tags/{name}",
       [&](TagsApi& api, const std::string& to) {
         // The name is spliced into the JSON without escaping, so a row's name must not hold
         // quotes or backslashes.
         return http(api, "PUT", "/api/tags/Flow", R"({"name":")" + to + R"("})");
       },
       ""},
      {"POST /api/tags/batch-rename",
       [&](TagsApi& api, const std::string& to) {
         // A prefix of the whole new name on the empty text left after a find.
         return http(api, "POST", "/api/tags/batch-rename",
                     R"({"names":["Flow"],"find":"Flow","replace":"","prefix":")" + to + R"("})");
       },
       "批量改名后公式校验未通过，未保存："},
      {"plan rename_tag",
       [](TagsApi& api, const std::string& to) {
         auto card = api.state->plans->create_card(
             "rename_tag", mp::PlanAction(mp::PersistedAction(mp::RenameTag{"Flow", to})));
         // Status 0 matches no row, so a card that can't even be created fails the test with its
         // reason shown.
         if (!card) return Refused{0, card.error().joined()};
         auto applied = halvane_test::run_awaitable(mp::apply_plan(*api.state, card->id));
         if (applied) return Refused{200, ""};
         // status_of turns the error into the HTTP status it stands for, which makes this way
         // comparable with the two that answer over HTTP.
         return Refused{halvane::http::status_of(applied.error()), applied.error().joined()};
       },
       "改名后计算点校验失败："},
  };
  struct Row {
    const char* label;
    std::string to;
    unsigned status;
    std::string text;
    // A calculated tag whose formula fails whatever the rename does.
    bool broken_formula = false;
  };
  // The first three names are refused for themselves: reserved, malformed, taken. Flow2 is
  // acceptable, so in the last row only the formula check can refuse.
  const Row rows[] = {
      {"the reserved prefix", "System_Flow", 400,
       "系统内置变量（System_*）为只读运行态变量，不允许修改"},
      {"not a tag name", "9Flow", 400, "新变量名「9Flow」格式无效"},
      {"another tag's name", "Other", 409, "目标变量名「Other」已存在"},
      {"formulas that fail after the rename", "Flow2", 400,
       "计算点 'Bad' 引用了不存在的变量 'Gone'", true},
  };
  for (const Way& way : ways) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(way.name) + ": " + row.label);
      TagsApi api;
      write_everywhere(api);
      if (row.broken_formula) {
        auto tags = halvane::project::load_tags(api.project.data_dir());
        ASSERT_TRUE(tags);
        // Gone exists neither before nor after the rename, so Bad is broken independently of it.
        // The whole table is loaded and written back to keep the tags already there.
        tags->push_back(calc_tag("Bad", "Gone + 1"));
        api.project.tags(*tags);
      }
      const fs::path tags_file = api.project.data_dir() / "project" / "tags.json";
      // Taken after Bad is added, so equal bytes at the end mean that the refused rename wrote
      // nothing to the table.
      const std::string before = halvane_test::ProjectDir::bytes(tags_file);
      const Refused got = way.rename(api, row.to);
      EXPECT_EQ(got.status, row.status) << got.text;
      EXPECT_NE(got.text.find(row.text), std::string::npos) << got.text;
      // Stricter than the search above: the entry's own wording must come first with the shared
      // message right behind it. For PUT that wording is empty, so its text starts with the
      // message itself.
      if (row.broken_formula) EXPECT_TRUE(got.text.starts_with(way.formula_wording + row.text)) << got.text;
      EXPECT_EQ(halvane_test::ProjectDir::bytes(tags_file), before);
    }
  }
}

}  // namespace
