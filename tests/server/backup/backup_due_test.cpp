// The daily decision of the automatic backup, as a table of settings and
// local times.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/backup/backup_due.hpp"

namespace {

using halvane::backup::backup_due;
using halvane::backup::BackupSettings;
using halvane::backup::LastRun;
using quarn_core::LocalTime;

// 2026-03-10 in a zone eight hours east of UTC.
LocalTime at(int hour, int minute, int second = 0) {
  // The date is fixed, so rows vary only the time of day; 10 March 2026 is a Tuesday, weekday 2.
  return LocalTime{.year = 2026,
                   .month = 3,
                   .day = 10,
                   .hour = hour,
                   .minute = minute,
                   .second = second,
                   .millisecond = 0,
                   .weekday = 2,
                   .utc_offset_sec = 8 * 3600};
}

// Despite the name, the day comes from at_text: rows pass yesterday's times too, and the
// successful runs below start from this value and flip ok.
LastRun failed_today(std::string at_text, std::uint32_t attempts) {
  return LastRun{.at = std::move(at_text),
                 .ok = false,
                 .message = "定时备份失败：x",
                 .file = std::nullopt,
                 .attempts = attempts,
                 .last_auto_ok_date = std::nullopt};
}

TEST(BackupDue, DecidesFromTheSettingsAndTheLocalTime) {
  struct Row {
    const char* name;
    BackupSettings settings;
    LocalTime now;
    bool due;
  };
  const BackupSettings eight{.time = "08:00"};
  auto with_last = [&](LastRun last, std::string time = "08:00") {
    BackupSettings s{.time = std::move(time)};
    s.last = std::move(last);
    return s;
  };
  LastRun ok_auto_today = failed_today("2026-03-10T08:00:05+08:00", 1);
  // What marks an automatic success is last_auto_ok_date. manual_ok_today sets ok but leaves that
  // date empty, which is why the backup at 08:36 is still due, one minute after the manual run.
  ok_auto_today.ok = true;
  ok_auto_today.last_auto_ok_date = "2026-03-10";
  LastRun manual_ok_today = failed_today("2026-03-10T08:35:00+08:00", 1);
  manual_ok_today.ok = true;
  // Copied after ok and the date were set, so that only the two dates need moving back a day.
  LastRun ok_yesterday = ok_auto_today;
  ok_yesterday.at = "2026-03-09T08:00:05+08:00";
  ok_yesterday.last_auto_ok_date = "2026-03-09";

  // Attempts count for the current day: three today stop further tries, three yesterday do not.
  // After a failure at 08:00:00 the next try waits 1,800 s, so 08:29:59 is too early and 08:30:00
  // is due. The UTC failure at 00:00:00.250Z is 08:00:00.250 local, so at 08:30:00 only 1,799.75 s
  // have passed and the row expects false. A failure time that does not read imposes no wait, and
  // a time of day that does not parse makes the backup not due.
  const Row rows[] = {
      {"a second before the time", eight, at(7, 59, 59), false},
      {"at the time, nothing recorded", eight, at(8, 0), true},
      {"today's automatic backup succeeded", with_last(ok_auto_today), at(20, 0), false},
      {"the last run was yesterday's", with_last(ok_yesterday), at(8, 0), true},
      {"three failures yesterday do not count today",
       with_last(failed_today("2026-03-09T09:00:00+08:00", 3)), at(8, 1), true},
      {"a manual backup succeeded today, the automatic one not yet", with_last(manual_ok_today),
       at(8, 36), true},
      {"three automatic attempts today", with_last(failed_today("2026-03-10T09:00:00+08:00", 3)),
       at(12, 0), false},
      {"1,799 s after a failure", with_last(failed_today("2026-03-10T08:00:00+08:00", 1)),
       at(8, 29, 59), false},
      {"1,800 s after a failure", with_last(failed_today("2026-03-10T08:00:00+08:00", 1)),
       at(8, 30, 0), true},
      {"1,800 s after a failure written in UTC",
       with_last(failed_today("2026-03-10T00:00:00.250Z", 1)), at(8, 30, 0), false},
      {"a failure time that does not read", with_last(failed_today("2026-03-10 later", 1)),
       at(8, 1), true},
      {"time 24:00", BackupSettings{.time = "24:00"}, at(23, 59, 59), false},
      {"time 8.30", BackupSettings{.time = "8.30"}, at(23, 0), false},
      {"time with blanks and one hour digit", BackupSettings{.time = " 7:05 "}, at(7, 5), true},
      {"time with blanks, not yet", BackupSettings{.time = " 7:05 "}, at(7, 4, 59), false},
      {"switched off", BackupSettings{.enabled = false}, at(12, 0), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(backup_due(row.settings, row.now), row.due);
  }
}

TEST(BackupDue, ReadsTimesOfDayStrictly) {
  using halvane::backup::parse_time_of_day;
  using halvane::backup::TimeOfDay;
  // Blanks around the text, a tab included, are dropped, and hour and minute may each have one
  // digit: 7:5 is 07:05. Three digits, seconds, trailing letters or a missing hour give nothing,
  // as do values past 23:59.
  const std::pair<const char*, std::optional<TimeOfDay>> rows[] = {
      {"00:00", TimeOfDay{0, 0}}, {"23:59", TimeOfDay{23, 59}}, {" 7:05\t", TimeOfDay{7, 5}},
      {"7:5", TimeOfDay{7, 5}},   {"24:00", std::nullopt},      {"12:60", std::nullopt},
      {"8.30", std::nullopt},     {"123:00", std::nullopt},     {"08:00:00", std::nullopt},
      {"08:00pm", std::nullopt},  {":30", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(parse_time_of_day(text), want) << text;
}

}  // namespace
