/*
 * Checks how the environment variable and the configured log level become one filter. The raw
 * variable is first read into a usable value or nothing, then the choice is made between it and
 * the setting, and the result is probed with pairs of target and level. Pieces of the setting that
 * cannot be read are returned as a list, for which a separate function words the note.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/logging/filter.hpp"

namespace {

using halvane::logging::choose_filter;
using halvane::logging::read_filter_variable;
namespace lvl = spdlog::level;

struct Probe {
  const char* target;
  lvl::level_enum level;
  bool passes;
};

// Here skipped holds only what was dropped from log_level, in the order written and with outer
// blanks trimmed. A variable that is discarded leaves it empty.
struct Row {
  const char* variable;  // raw environment value, nullptr when unset
  const char* log_level;
  std::vector<std::string> skipped;
  std::vector<Probe> probes;
};

TEST(LoggingFilter, DirectivesDecideWhichEventsPass) {
  // The directive with the longest matching prefix decides. With
  // "halvane=warn,halvane::runtime=debug", runtime passes debug, project falls back to warn, and
  // quarn_collect matches nothing, so even its errors are blocked. A bare level covers all
  // targets, and of two bare levels the later wins: " info , =debug, halvane::push= ,WARN " ends
  // up as warn, read without regard to case. A blank setting means info, one with nothing readable
  // means errors only, and "off" blocks critical too.
  const Row rows[] = {
      {nullptr,
       "debug",
       {},
       {{"halvane::runtime", lvl::debug, true},
        {"halvane::push", lvl::debug, true},
        {"quarn_collect", lvl::info, true},
        {"halvane", lvl::trace, false}}},
      {nullptr,
       " \t\u3000 ",
       {},
       {{"halvane::runtime", lvl::info, true}, {"halvane::runtime", lvl::debug, false}}},
      {nullptr,
       "info,halvane::push=debug",
       {},
       {{"halvane::push", lvl::debug, true},
        {"halvane::push", lvl::trace, false},
        {"halvane::runtime", lvl::debug, false},
        {"halvane::runtime", lvl::info, true}}},
      {nullptr,
       "halvane=warn,halvane::runtime=debug",
       {},
       {{"halvane::runtime", lvl::debug, true},
        {"halvane::project", lvl::info, false},
        {"halvane::project", lvl::warn, true},
        {"halvane", lvl::warn, true},
        {"quarn_collect", lvl::err, false}}},
      // the order of directives does not matter, only the length of the prefix
      {nullptr,
       "halvane::runtime=debug,halvane=warn",
       {},
       {{"halvane::runtime", lvl::debug, true}, {"halvane::project", lvl::info, false}}},
      {"warn",
       "debug",
       {},
       {{"halvane::runtime", lvl::info, false},
        {"halvane::runtime", lvl::warn, true},
        {"halvane::push", lvl::err, true}}},
      {"  warn\n", "debug", {}, {{"halvane::runtime", lvl::info, false}}},
      // one unreadable directive discards the whole variable, silently
      {"info,demo=loud", "debug", {}, {{"halvane::runtime", lvl::debug, true}}},
      {"", "warn", {}, {{"halvane::runtime", lvl::info, false}}},
      {"   ", "debug", {}, {{"halvane::runtime", lvl::debug, true}}},
      // readable, but not valid UTF-8: counts as unset
      {"warn,x\xff=debug", "debug", {}, {{"halvane::runtime", lvl::debug, true}}},
      {nullptr,
       "info,demo=loud",
       {"demo=loud"},
       {{"halvane::runtime", lvl::info, true}, {"demo", lvl::debug, false}}},
      {nullptr,
       " info , =debug, halvane::push= ,WARN ",
       {"=debug", "halvane::push="},
       {{"halvane::push", lvl::info, false}, {"halvane::push", lvl::warn, true}}},
      {nullptr,
       "off",
       {},
       {{"halvane", lvl::err, false}, {"halvane::runtime", lvl::critical, false}}},
      // nothing readable: errors still come through
      {nullptr,
       "loud",
       {"loud"},
       {{"halvane::runtime", lvl::err, true}, {"halvane::runtime", lvl::warn, false}}},
      // a directive for one module says nothing about the others
      {nullptr,
       "halvane::push=debug",
       {},
       {{"halvane::push::peer", lvl::debug, true}, {"halvane::runtime", lvl::err, false}}},
  };
  for (const auto& r : rows) {
    // The variable may be null, which must not be joined to a string, so the trace prints a
    // placeholder for it.
    SCOPED_TRACE(std::string("variable=") + (r.variable ? r.variable : "<unset>") +
                 " log_level=" + r.log_level);
    // The same two steps in order: a null, blank, malformed or non-UTF-8 variable comes out of the
    // first as unset, and only then does log_level count.
    const auto choice = choose_filter(read_filter_variable(r.variable), r.log_level);
    EXPECT_EQ(choice.skipped, r.skipped);
    for (const auto& p : r.probes)
      EXPECT_EQ(choice.filter.allows(p.target, p.level), p.passes)
          << p.target << " at " << spdlog::level::to_string_view(p.level).data();
  }
}

TEST(LoggingFilter, SkippedDirectiveNoteNamesIt) {
  const std::string note = halvane::logging::skipped_directive_note("demo=loud");
  EXPECT_NE(note.find("demo=loud"), std::string::npos);
  EXPECT_EQ(note.back(), '\n');
  // The first line feed is also the last character, so the note is exactly one line and can be
  // written out as it is.
  EXPECT_EQ(note.find('\n'), note.size() - 1);
}

}  // namespace
