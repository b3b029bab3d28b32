/*
 * Builds backup file names and reads them back, keeping no state. The parser works on a shrinking
 * view: the prefix and fixed-width digits are consumed from the front, the ending is cut off the
 * back, and what remains is the kind word with its optional counter. Writer and parser share the
 * prefix, the ending and the field widths, so a change to one has to be made in the other.
 */
#include "server/backup/backup_name.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/record/words.hpp"

namespace halvane::backup {

namespace {

constexpr std::string_view kPrefix = "project-";
constexpr std::string_view kSuffix = ".quarn.zip";

// The n ASCII digits at the front of s as a number, consumed; nothing when
// fewer are there.
std::optional<int> take_digits(std::string_view& s, std::size_t n) {
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  s.remove_prefix(n);
  return v;
}

// An unsigned 32-bit decimal number, "+" allowed in front; nothing for an
// empty text or any other character.
std::optional<std::uint32_t> counter_of(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Tested after the sign is gone, so a lone "+" is refused as well.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps `v` small enough that the next step cannot overflow 64 bits:
    // 4294967295 passes, 4294967296 does not.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool take(std::string_view& s, std::string_view what) {
  if (!s.starts_with(what)) return false;
  s.remove_prefix(what.size());
  return true;
}

constexpr bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table; exists() tests the month before it calls this.
// February has 29 days in 2000 and 2024 but 28 in 1900.
constexpr int days_in_month(int y, int m) {
  constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// The time fields need no lower bound here because take_digits never yields a negative number.
bool exists(const quarn_core::LocalTime& t) {
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= days_in_month(t.year, t.month) &&
         t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

}  // namespace

std::optional<BackupName> parse_backup_name(std::string_view name) {
  std::string_view s = name;
  if (!take(s, kPrefix)) return std::nullopt;
  quarn_core::LocalTime at;
  const auto year = take_digits(s, 4);
  // Each field is read only if the one before it was, so testing `day` alone covers all three; the
  // time fields below work the same way.
  const auto month = year ? take_digits(s, 2) : std::nullopt;
  const auto day = month ? take_digits(s, 2) : std::nullopt;
  if (!day || !take(s, "-")) return std::nullopt;
  const auto hour = take_digits(s, 2);
  const auto minute = hour ? take_digits(s, 2) : std::nullopt;
  const auto second = minute ? take_digits(s, 2) : std::nullopt;
  if (!second || !take(s, "-")) return std::nullopt;
  at = {*year, *month, *day, *hour, *minute, *second};
  if (!exists(at) || !s.ends_with(kSuffix)) return std::nullopt;
  s.remove_suffix(kSuffix.size());
  // The rest is the kind word, then an optional "-<counter>".
  std::uint32_t counter = 1;
  // Splits at the first dash: "auto-2" becomes the word "auto" and counter 2, while "auto-2-3"
  // leaves "2-3", which counter_of refuses. A kind word containing a dash could therefore never be
  // read back.
  if (const auto dash = s.find('-'); dash != s.npos) {
    const auto n = counter_of(s.substr(dash + 1));
    if (!n) return std::nullopt;
    counter = *n;
    s = s.substr(0, dash);
  }
  const auto kind = kind_from_word(s);
  if (!kind) return std::nullopt;
  return BackupName{at, *kind, counter};
}

std::optional<BackupKind> kind_from_word(std::string_view word) {
  return quarn_core::record::find_word<BackupKind>(word);
}

std::string backup_file_name(BackupKind kind, const quarn_core::Clock& clock) {
  // One reading supplies every field, so date and time cannot come from different moments.
  const quarn_core::LocalTime t = clock.local_now();
  return fmt::format("{}{:04}{:02}{:02}-{:02}{:02}{:02}-{}{}", kPrefix, t.year, t.month, t.day,
                     t.hour, t.minute, t.second, quarn_core::record::word_of(kind), kSuffix);
}

// Expects a name without a counter. Given one that already has "-2", it would append a second
// counter, and parse_backup_name would reject the result.
std::string counted_backup_name(std::string_view plain, std::uint32_t counter) {
  if (plain.ends_with(kSuffix)) plain.remove_suffix(kSuffix.size());
  return fmt::format("{}-{}{}", plain, counter, kSuffix);
}

}  // namespace halvane::backup
