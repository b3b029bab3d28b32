#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/text/utf8.hpp"
#include "tags/table_io/import.hpp"
#include "tags/table_io/parse_rows.hpp"

namespace quarn_tags::table_io {

namespace {

constexpr std::string_view kCsvSheet = "CSV";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

ImportRowError csv_problem(std::string_view field, std::string message) {
  return {std::string(kCsvSheet), 1, std::string(field), std::move(message)};
}

// Length of the run from `i` holding none of the bytes that end an unquoted field.
std::size_t plain_run(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '\n' && s[j] != '\r') ++j;
  return j - i;
}

}  // namespace

std::vector<std::vector<std::string>> split_csv(std::string_view s, std::size_t max_records) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  // A field opened by a quote exists even when it holds nothing, so a last
  // record of `""` (or a lone `"`) is still a record.
  bool quoted = false;
  auto end_field = [&] {
    record.push_back(std::exchange(field, {}));
    quoted = false;
  };
  auto end_record = [&] {
    end_field();
    records.push_back(std::exchange(record, {}));
  };

  std::size_t i = 0;
  while (i < s.size() && records.size() <= max_records) {
    const char c = s[i];
    if (c == '"' && field.empty() && !quoted) {
      // Quoted section: runs up to the next quote are taken whole.
      quoted = true;
      ++i;
      for (;;) {
        const void* q = std::memchr(s.data() + i, '"', s.size() - i);
        if (q == nullptr) {
          field.append(s.substr(i));
          i = s.size();
          break;
        }
        const auto at = static_cast<std::size_t>(static_cast<const char*>(q) - s.data());
        field.append(s.substr(i, at - i));
        if (at + 1 < s.size() && s[at + 1] == '"') {
          field.push_back('"');
          i = at + 2;
          continue;
        }
        i = at + 1;  // the closing quote; what follows is read outside quotes
        break;
      }
      continue;
    }
    if (c == ',') {
      end_field();
      ++i;
    } else if (c == '\n') {
      end_record();
      ++i;
    } else if (c == '\r') {
      end_record();
      i += (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    } else {
      const std::size_t n = plain_run(s, i);
      field.append(s.substr(i, n));
      i += n;
    }
  }
  if (records.size() <= max_records && (!record.empty() || !field.empty() || quoted)) {
    end_record();
  }
  return records;
}

std::expected<ImportSheet, ImportRowError> read_csv_sheet(std::string_view bytes) {
  if (!quarn_core::text::is_valid_utf8(bytes)) {
    return std::unexpected(csv_problem("encoding", "CSV 文件必须是 UTF-8 编码"));
  }
  while (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  auto records = split_csv(bytes, kMaxCsvRecords);
  if (records.size() > kMaxCsvRecords) {
    return std::unexpected(csv_problem("file", fmt::format("行数超过上限 {}", kMaxCsvRecords - 1)));
  }
  return ImportSheet{std::string(kCsvSheet), 1, std::move(records)};
}

ImportResult import_csv_all(std::string_view bytes, TagImportMode mode,
                            const quarn_core::project::ProjectView& view) {
  auto sheet = read_csv_sheet(bytes);
  if (!sheet) return std::unexpected(std::vector{std::move(sheet.error())});
  std::vector<ImportSheet> sheets;
  sheets.push_back(std::move(*sheet));
  return parse_rows(std::move(sheets), mode, view);
}

}  // namespace quarn_tags::table_io
