#pragma once
// The data of a tag table import: the sheets a file reader hands the row
// parser, and the table a successful import gives.

#include <cstdint>
#include <string>
#include <vector>

#include "core/tag_table/tag_def.hpp"
#include "core/tag_table/words.hpp"

namespace quarn_tags::table_io {

using quarn_core::tag_table::TagImportMode;

// One sheet as read, cells untrimmed. rows[0] is the header; data row i has
// the spreadsheet row number header_row + i.
struct ImportSheet {
  std::string name;  // "CSV" for a CSV file, else the worksheet's name
  std::uint64_t header_row = 1;
  std::vector<std::vector<std::string>> rows;

  friend bool operator==(const ImportSheet&, const ImportSheet&) = default;
};

struct ImportOutcome {
  std::vector<quarn_core::tag_table::TagDef> tags;  // the whole new table, by name
  std::uint64_t added = 0;                          // accepted rows new to the table
  std::uint64_t updated = 0;                        // accepted rows that replaced a tag
  std::uint64_t removed = 0;                        // tags a replacement dropped
  std::uint64_t total = 0;                          // tags.size()
  TagImportMode mode = TagImportMode::update;

  friend bool operator==(const ImportOutcome&, const ImportOutcome&) = default;
};

}  // namespace quarn_tags::table_io
