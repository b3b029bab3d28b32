#pragma once
// Day files of recorded samples for the history benchmarks, written straight
// into SQLite: one sample a second per tag, every 97th of a tag a
// disconnected one without a value.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "history/history_store/day_files.hpp"

namespace halvane_bench {

inline void sqlite_check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(sqlite3_errmsg(db));
}

// `per_tag` samples a second apart from `from` for each of `tags`, into the
// day file of `from`'s local date in `dir`.
inline void fill_history_day(const std::filesystem::path& dir, std::int64_t from,
                             std::int64_t per_tag, const std::vector<std::string>& tags) {
  namespace hs = quarn_history::history_store;
  const std::string day = quarn_core::date_text(quarn_core::local_date_of_ms(from));
  auto db = hs::open_day_file(hs::day_file_path(dir, day), false);
  if (!db) throw std::runtime_error(db.error().joined());
  sqlite3* raw = db->raw();
  sqlite3_stmt* insert = nullptr;
  sqlite_check(sqlite3_prepare_v2(
                   raw, "INSERT INTO samples (tag, ts_ms, value, quality) VALUES (?1, ?2, ?3, ?4)",
                   -1, &insert, nullptr),
               raw);
  sqlite_check(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw);
  for (std::int64_t i = 0; i < per_tag; ++i) {
    for (std::size_t k = 0; k < tags.size(); ++k) {
      const auto key = static_cast<std::int64_t>(k);
      const bool good = (i + key) % 97 != 0;
      sqlite3_bind_text(insert, 1, tags[k].data(), static_cast<int>(tags[k].size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, from + i * 1000);
      if (good)
        sqlite3_bind_double(insert, 3, 50.0 + static_cast<double>((i * 7 + key) % 1000) * 0.01);
      else
        sqlite3_bind_null(insert, 3);
      sqlite3_bind_text(insert, 4, good ? "good" : "device_disconnect", -1, SQLITE_STATIC);
      sqlite_check(sqlite3_step(insert), raw);
      sqlite3_reset(insert);
    }
  }
  sqlite_check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw);
  sqlite3_finalize(insert);
}

}  // namespace halvane_bench
