#include "server/project/symbol_misses.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "core/fs/file_identity.hpp"
#include "core/fs/unreadable_copy.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "core/record/document.hpp"
#include "core/record/read.hpp"
#include "core/record/write.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "design/symbols/symbols.hpp"
#include "server/logging/warn_sink.hpp"
#include "server/os/os_error.hpp"
#include "server/os/read_file.hpp"
#include "server/text/path_text.hpp"

namespace halvane::project {

namespace fs = std::filesystem;

namespace {

void sort_tally(std::vector<SymbolMissRecord>& records) {
  std::ranges::sort(records, [](const SymbolMissRecord& a, const SymbolMissRecord& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.name < b.name;
  });
}

// The records of a file that reads, none for one that does not.
std::optional<std::vector<SymbolMissRecord>> decode_tally(const fs::path& file) {
  auto bytes = os::read_file(file);
  if (!bytes) return std::nullopt;
  if (quarn_core::text::find_invalid_utf8(*bytes) != std::string_view::npos) return std::nullopt;
  auto decoded = quarn_core::record::from_text<std::vector<SymbolMissRecord>>(*bytes);
  if (!decoded) return std::nullopt;
  sort_tally(*decoded);
  return std::move(*decoded);
}

struct Noted {
  std::string name;
  std::string kind;
};

}  // namespace

fs::path symbol_misses_path(const fs::path& data_dir) {
  return data_dir / "project" / "symbol-misses.json";
}

std::vector<SymbolMissRecord> load_symbol_misses(const fs::path& data_dir) {
  const fs::path file = symbol_misses_path(data_dir);
  if (!quarn_core::fs::regular_file_at(file)) return {};
  return decode_tally(file).value_or(std::vector<SymbolMissRecord>{});
}

quarn_core::Result<std::size_t> record_symbol_misses(const fs::path& data_dir,
                                                     const quarn_core::screen::Screen& screen,
                                                     const quarn_core::Clock& clock) {
  const auto resolutions = quarn_design::symbols::resolve_screen_symbols(screen);
  std::vector<Noted> noted;
  for (const auto& unit : screen.units) {
    const auto found = resolutions.find(unit.id);
    if (found == resolutions.end() || !found->second.missed) continue;
    noted.push_back({std::string(quarn_core::text::trim(unit.name)),
                     std::string(quarn_core::text::trim(unit.kind))});
  }
  if (noted.empty()) return 0;

  const fs::path file = symbol_misses_path(data_dir);
  const bool present = quarn_core::fs::regular_file_at(file);
  auto current = present ? decode_tally(file) : std::optional<std::vector<SymbolMissRecord>>{};
  // A tally that does not read would otherwise vanish under the new one.
  const bool keep_old = present && !current;
  std::vector<SymbolMissRecord> records = std::move(current).value_or(std::vector<SymbolMissRecord>{});

  const std::string now = quarn_core::local_date_time_text(clock.local_now());
  for (auto& miss : noted) {
    if (miss.name.empty()) continue;
    auto record = std::ranges::find(records, miss.name, &SymbolMissRecord::name);
    if (record != records.end()) {
      ++record->count;
      record->last_screen_id = screen.id;
      record->updated_at = now;
    } else {
      records.push_back({std::move(miss.name), std::move(miss.kind), 1, screen.id, now});
    }
  }
  sort_tally(records);

  const fs::path dir = file.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        os::error(fmt::format("创建符号统计目录失败：{}", text::path_text(dir)), ec.value()));
  auto text = quarn_core::record::to_document(records);
  if (!text) return std::unexpected(std::move(text.error()).context("序列化符号未命中记录失败"));
  if (keep_old) {
    if (auto kept = quarn_core::fs::keep_unreadable_copy(
            file, clock, "halvane::project", logging::warn_sink()); !kept)
      return std::unexpected(std::move(kept.error()));
  }
  *text += '\n';
  if (auto written = quarn_core::fs::write_file_atomic(file, *text, true); !written)
    return std::unexpected(std::move(written.error()));
  return noted.size();
}

std::vector<MissedSymbol> missed_symbols(const quarn_core::screen::Screen& screen,
                                         const quarn_design::symbols::SymbolMap& resolutions) {
  std::vector<MissedSymbol> out;
  for (const auto& unit : screen.units) {
    const auto found = resolutions.find(unit.id);
    if (found == resolutions.end() || !found->second.missed) continue;
    out.push_back({unit.id, unit.name, unit.kind, found->second.source});
  }
  return out;
}

quarn_core::json::Value symbol_miss_records_value(const std::vector<SymbolMissRecord>& records) {
  return quarn_core::record::to_value(records);
}

quarn_core::json::Value missed_symbols_value(const std::vector<MissedSymbol>& list) {
  return quarn_core::record::to_value(list);
}

}  // namespace halvane::project
