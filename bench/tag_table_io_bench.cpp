// The tag table exchange over a table of 20,000 tags (2,000 calculated) with
// Chinese descriptions and 50 screens of 200 points.
//
// Each writer is compared with the bare work it cannot avoid, measured in the
// same run: for XLSX, a plain libxlsxwriter loop that writes the same texts
// into a workbook file in a temporary directory (no header, format or widths,
// no read-back or clean-up); for CSV, joining the already formatted cell texts
// with "," and LF. The row parser reads the table's own export, one sheet of
// 20,000 rows x 17 columns, in update mode; its reference is the two scans
// over the whole table it makes use of, the reference index and the formula
// check, each run once. `ratio` = measured / reference.
//
// The import readers, on the same table's CSV and XLSX exports, into an empty
// table and into the table itself: the reference is `parse_rows` alone on the
// same sheet already in memory, so the ratio shows the reader's own share.
// The XLSX reading alone is compared with a bare libzip + pugixml loop that
// inflates the sheet and shared-strings parts and walks every cell element.
// Refusing an archive that declares 10 GiB is compared with refusing the same
// archive declaring 65 MiB: neither inflates anything, so both should match.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/tag_table/tag_def.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"
#include "tags/expr/calc_tags.hpp"
#include "tags/refs/references.hpp"
#include "tags/table_io/export.hpp"
#include "tags/table_io/import.hpp"
#include "tags/table_io/parse_rows.hpp"

namespace {

namespace qc = quarn_core;
namespace tio = quarn_tags::table_io;
using halvane_bench::fastest_ns;
using qc::tag_table::TagDef;

const std::size_t kIo = halvane_bench::sized<std::size_t>(18000, 180);
const std::size_t kCalc = halvane_bench::sized<std::size_t>(2000, 20);
const std::size_t kScreens = halvane_bench::sized<std::size_t>(50, 2);
constexpr std::size_t kUnitsPerScreen = 20;
constexpr std::size_t kPointsPerUnit = 10;

std::string io_name(std::size_t i) { return fmt::format("Line{}_AI{:05}", i % 9, i % kIo); }

struct Project {
  std::vector<TagDef> tags;
  std::vector<qc::screen::Screen> screens;
};

const Project& project() {
  static const Project p = [] {
    Project p;
    for (std::size_t i = 0; i < kIo; ++i) {
      TagDef& t = p.tags.emplace_back();
      t.name = io_name(i);
      t.desc = fmt::format("{} 号反应釜出口温度测点", i);
      t.group = fmt::format("车间 {}", i % 12);
      t.address = fmt::format("4{:04}", i % 10000);
      t.device = "PLC1";
      t.unit = "℃";
      t.lo = -20.5;
      t.hi = 180;
      if (i % 3 == 0) t.decimals = 2;
      t.channel_id = "ch1";
    }
    for (std::size_t i = 0; i < kCalc; ++i) {
      TagDef& t = p.tags.emplace_back();
      t.name = fmt::format("Calc{:04}", i);
      t.kind = qc::tag_table::TagKind::calc;
      t.desc = "两路平均减最大值，含逗号, 与引号\"";
      t.expression = fmt::format("({} + {}) * 0.5 - max({}, {})", io_name(i * 7),
                                 io_name(i * 7 + 1), io_name(i * 7 + 2), io_name(i * 7 + 3));
    }
    for (std::size_t s = 0; s < kScreens; ++s) {
      qc::screen::Screen& screen = p.screens.emplace_back();
      screen.id = fmt::format("screen{:02}", s);
      screen.title = fmt::format("{} 号车间", s);
      screen.archetype = "process";
      for (std::size_t u = 0; u < kUnitsPerScreen; ++u) {
        qc::screen::Unit& unit = screen.units.emplace_back();
        unit.id = fmt::format("u{}", u);
        unit.name = fmt::format("{} 号泵", u);
        unit.status_tag = io_name(s * 211 + u);
        for (std::size_t k = 0; k < kPointsPerUnit; ++k) {
          qc::screen::PointDef& point = unit.points.emplace_back();
          point.id = fmt::format("p{}", k);
          point.label = fmt::format("测点 {}", k);
          point.tag = io_name(((s * kUnitsPerScreen + u) * kPointsPerUnit + k) * 3);
        }
      }
    }
    return p;
  }();
  return p;
}

using Cells = std::vector<std::array<std::string, tio::kColumnCount>>;

Cells all_cells(const std::vector<TagDef>& tags) {
  Cells cells;
  cells.reserve(tags.size());
  for (const TagDef& t : tags) cells.push_back(tio::row_cells(t));
  return cells;
}

template <class F>
double timed_ns(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(f());
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

void report(benchmark::State& state, double best_ns, double reference_ns) {
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
}

// The bare writer: the same texts into a workbook file, nothing else.
std::size_t bare_xlsx(const Cells& cells, std::string& dir) {
  const std::string file = dir + "/bare.xlsx";
  lxw_workbook_options options{};
  options.tmpdir = dir.data();
  lxw_workbook* wb = workbook_new_opt(file.c_str(), &options);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");
  for (std::size_t k = 0; k < cells.size(); ++k) {
    for (std::size_t c = 0; c < tio::kColumnCount; ++c) {
      if (cells[k][c].empty()) continue;
      worksheet_write_string(ws, static_cast<lxw_row_t>(k + 1), static_cast<lxw_col_t>(c),
                             cells[k][c].c_str(), nullptr);
    }
  }
  workbook_close(wb);
  return std::filesystem::file_size(file);
}

void BM_ExportXlsx20000(benchmark::State& state) {
  const Project& p = project();
  const Cells cells = all_cells(p.tags);
  std::string dir = (std::filesystem::temp_directory_path() / "halvane-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::size_t bare_bytes = 0;
  const double reference_ns = fastest_ns([&] { return bare_bytes = bare_xlsx(cells, dir); }, 2);
  std::filesystem::remove_all(dir);
  double best_ns = 1e300;
  std::size_t bytes = 0;
  for (auto _ : state) {
    best_ns = std::min(best_ns, timed_ns([&] {
                         auto out = tio::export_xlsx(p.tags);
                         bytes = out ? out->size() : 0;
                         return bytes;
                       }));
  }
  report(state, best_ns, reference_ns);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["bare_bytes"] = static_cast<double>(bare_bytes);
}
BENCHMARK(BM_ExportXlsx20000)->Unit(benchmark::kMillisecond);

void BM_ExportCsv20000(benchmark::State& state) {
  const Project& p = project();
  const Cells cells = all_cells(p.tags);
  const double reference_ns = fastest_ns(
      [&] {
        std::string out;
        for (const auto& row : cells) {
          for (std::size_t c = 0; c < tio::kColumnCount; ++c) {
            if (c > 0) out.push_back(',');
            out += row[c];
          }
          out.push_back('\n');
        }
        return out.size();
      },
      5);
  double best_ns = 1e300;
  std::size_t bytes = 0;
  for (auto _ : state) {
    best_ns = std::min(best_ns, timed_ns([&] { return bytes = tio::export_csv(p.tags).size(); }));
  }
  report(state, best_ns, reference_ns);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportCsv20000)->Unit(benchmark::kMillisecond);

void BM_ParseRows20000Update(benchmark::State& state) {
  const Project& p = project();
  tio::ImportSheet sheet{"CSV", 1, {}};
  std::vector<std::string> header;
  for (const auto& c : tio::kColumns) header.emplace_back(c.header);
  sheet.rows.push_back(std::move(header));
  for (const TagDef& t : p.tags) {
    const auto row = tio::row_cells(t);
    sheet.rows.emplace_back(row.begin(), row.end());
  }
  const qc::project::ProjectView view{.tags = p.tags, .screens = p.screens};
  const double reference_ns = fastest_ns(
      [&] {
        const auto refs = quarn_tags::refs::collect_all_references(view);
        return refs.size() + quarn_tags::expr::validate_calc_tags(p.tags).size();
      },
      3);
  double best_ns = 1e300;
  std::size_t total = 0;
  for (auto _ : state) {
    std::vector<tio::ImportSheet> sheets{sheet};  // taken over by the call, copied untimed
    best_ns = std::min(best_ns, timed_ns([&] {
                         auto r =
                             tio::parse_rows(std::move(sheets), tio::TagImportMode::update, view);
                         total = r ? r->total : 0;
                         return total;
                       }));
  }
  report(state, best_ns, reference_ns);
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_ParseRows20000Update)->Unit(benchmark::kMillisecond);

tio::ImportSheet export_sheet(const std::vector<TagDef>& tags) {
  tio::ImportSheet sheet{"CSV", 1, {}};
  std::vector<std::string> header;
  for (const auto& c : tio::kColumns) header.emplace_back(c.header);
  sheet.rows.push_back(std::move(header));
  for (const TagDef& t : tags) {
    const auto row = tio::row_cells(t);
    sheet.rows.emplace_back(row.begin(), row.end());
  }
  return sheet;
}

// parse_rows alone on a sheet in memory, the copy left untimed.
double parse_rows_ns(const tio::ImportSheet& sheet, const qc::project::ProjectView& view) {
  double best = 1e300;
  for (int i = 0; i < halvane_bench::runs(3); ++i) {
    std::vector<tio::ImportSheet> sheets{sheet};
    best = std::min(best, timed_ns([&] {
                      auto r =
                          tio::parse_rows(std::move(sheets), tio::TagImportMode::update, view);
                      return r ? r->total : 0;
                    }));
  }
  return best;
}

enum class Format { csv, xlsx };

// range(0): 0 = csv, 1 = xlsx; range(1): 0 = into an empty table, 1 = into the table itself.
void BM_Import20000(benchmark::State& state) {
  const Project& p = project();
  const auto format = state.range(0) == 0 ? Format::csv : Format::xlsx;
  qc::project::ProjectView view{.screens = p.screens};
  if (state.range(1) != 0) view.tags = p.tags;
  std::string bytes;
  if (format == Format::csv) {
    bytes = tio::export_csv(p.tags);
  } else {
    auto x = tio::export_xlsx(p.tags);
    if (!x) {
      state.SkipWithError(x.error().message().c_str());
      return;
    }
    bytes = std::move(*x);
  }
  tio::ImportSheet sheet = export_sheet(p.tags);
  sheet.name = format == Format::csv ? "CSV" : std::string(tio::kSheetName);
  const double reference_ns = parse_rows_ns(sheet, view);
  double best_ns = 1e300;
  std::size_t total = 0;
  for (auto _ : state) {
    best_ns = std::min(best_ns, timed_ns([&] {
                         auto r = format == Format::csv
                                      ? tio::import_csv_all(bytes, tio::TagImportMode::update, view)
                                      : tio::import_xlsx_all(bytes, tio::TagImportMode::update,
                                                             view);
                         total = r ? r->total : 0;
                         return total;
                       }));
  }
  report(state, best_ns, reference_ns);
  state.counters["total"] = static_cast<double>(total);
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Import20000)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"xlsx", "into_table"})
    ->Unit(benchmark::kMillisecond);

std::string inflate(zip_t* za, const char* name) {
  std::string out;
  zip_file_t* f = zip_fopen(za, name, 0);
  if (f == nullptr) return out;
  char buf[65536];
  zip_int64_t n = 0;
  while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  zip_fclose(f);
  return out;
}

// The bare reading: inflate and parse the two parts, visit every <si> and <c>.
std::size_t bare_read(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (za == nullptr) return 0;
  std::size_t seen = 0;
  for (const char* name : {"xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"}) {
    const std::string text = inflate(za, name);
    pugi::xml_document doc;
    doc.load_buffer(text.data(), text.size());
    for (pugi::xml_node si : doc.document_element().children("si"))
      seen += si.first_child() ? 1 : 0;
    for (pugi::xml_node row : doc.document_element().child("sheetData").children("row")) {
      for (pugi::xml_node c : row.children("c")) seen += c.child("v") ? 1 : 0;
    }
  }
  zip_discard(za);
  return seen;
}

void BM_ReadXlsx20000(benchmark::State& state) {
  const Project& p = project();
  auto bytes = tio::export_xlsx(p.tags);
  if (!bytes) {
    state.SkipWithError(bytes.error().message().c_str());
    return;
  }
  const double reference_ns = fastest_ns([&] { return bare_read(*bytes); }, 3);
  double best_ns = 1e300;
  std::size_t rows = 0;
  for (auto _ : state) {
    best_ns = std::min(best_ns, timed_ns([&] {
                         auto r = tio::read_xlsx_sheets(*bytes);
                         rows = r && !r->empty() ? r->front().rows.size() : 0;
                         return rows;
                       }));
  }
  report(state, best_ns, reference_ns);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ReadXlsx20000)->Unit(benchmark::kMillisecond);

// An archive of three one-byte entries whose headers declare `each` bytes.
std::string declaring_archive(std::uint32_t each) {
  std::string dir = (std::filesystem::temp_directory_path() / "halvane-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return {};
  const std::string file = dir + "/declared.zip";
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  static const char kByte = 'x';
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    zip_file_add(za, name, zip_source_buffer(za, &kByte, 1, 0), 0);
  }
  zip_close(za);
  std::string b;
  {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.append(buf, n);
    std::fclose(f);
  }
  std::filesystem::remove_all(dir);
  auto put = [&](std::size_t at) {
    for (int k = 0; k < 4; ++k)
      b[at + static_cast<std::size_t>(k)] = static_cast<char>((each >> (8 * k)) & 0xFF);
  };
  for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
    if (b.compare(i, 4, "PK\x03\x04") == 0) put(i + 22);
    if (b.compare(i, 4, "PK\x01\x02") == 0) put(i + 24);
  }
  return b;
}

void BM_RefuseDeclared10GiB(benchmark::State& state) {
  const std::string huge = declaring_archive(0xD5555555u);          // 3 x 3.33 GiB
  const std::string near = declaring_archive((65u << 20) / 3 + 1);  // 1 MiB over the limit
  const double reference_ns =
      fastest_ns([&] { return tio::read_xlsx_sheets(near).has_value(); }, 50);
  double best_ns = 1e300;
  bool refused = false;
  for (auto _ : state) {
    best_ns = std::min(best_ns, timed_ns([&] {
                         refused = !tio::read_xlsx_sheets(huge).has_value();
                         return refused;
                       }));
  }
  report(state, best_ns, reference_ns);
  state.counters["refused"] = refused ? 1 : 0;
}
BENCHMARK(BM_RefuseDeclared10GiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
