// XLSX import bombs: small archives whose parts inflate to tens of MiB of
// tiny elements (`<si/>` in the shared strings, `<a/>` in the worksheet),
// each under the declared-total limit. For each, the resident high-water
// mark above the plateau while the reader refuses it, against the same
// figure for reading an ordinary workbook of 20,000 rows x 17 columns
// measured in the same run. Counters: `peak_growth_mib` (the bomb),
// `reference_growth_mib`, `ratio` = bomb / reference, `refused`, `zip_kib`.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/resident.hpp"
#include "support/smoke.hpp"
#include "tags/table_io/import.hpp"

namespace {

namespace tio = quarn_tags::table_io;

const std::string kHead = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

struct Part {
  std::string name;
  std::string content;
};

// The parts deflated into a zip file, read back as bytes.
std::string zip_of(const std::vector<Part>& parts) {
  std::string dir = (std::filesystem::temp_directory_path() / "halvane-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return {};
  const std::string file = dir + "/bomb.xlsx";
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const Part& p : parts) {
    zip_file_add(za, p.name.c_str(), zip_source_buffer(za, p.content.data(), p.content.size(), 0),
                 0);
  }
  zip_close(za);
  std::ifstream in(file, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove_all(dir);
  return bytes;
}

std::vector<Part> book(std::string sheet, std::string shared) {
  return {
      {"[Content_Types].xml", kHead + "<Types/>"},
      {"_rels/.rels", kHead + R"(<Relationships><Relationship Id="rId1" Type=")" + kRel +
                          R"(/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml", kHead + R"(<workbook xmlns=")" + kMain + R"(" xmlns:r=")" + kRel +
                              R"("><sheets><sheet name="S1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       kHead + R"(<Relationships><Relationship Id="rId1" Type=")" + kRel +
           R"(/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type=")" + kRel +
           R"(/sharedStrings" Target="sharedStrings.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", std::move(sheet)},
      {"xl/sharedStrings.xml", std::move(shared)},
  };
}

std::string repeat(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

std::string sheet_of(const std::string& data, const std::string& dimension = "A1") {
  return kHead + R"(<worksheet xmlns=")" + kMain + R"("><dimension ref=")" + dimension +
         R"("/><sheetData>)" + data + "</sheetData></worksheet>";
}

const std::string kOneCell = R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)";

std::string shared_strings_bomb() {
  return zip_of(book(sheet_of(kOneCell),
                     kHead + R"(<sst xmlns=")" + kMain + R"(">)" + repeat("<si/>", 60u << 20) +
                         "</sst>"));
}

std::string sheet_bomb() {
  // The smoke run's sheet is an ordinary one of a megabyte.
  const std::size_t elements = halvane_bench::sized<std::size_t>(63u << 20, 1u << 20);
  return zip_of(book(sheet_of(kOneCell + repeat("<a/>", elements)),
                     kHead + R"(<sst xmlns=")" + kMain + R"("><si><t>变量名</t></si></sst>)"));
}

// 20,000 rows x 17 columns of short shared texts and numbers.
std::string ordinary_table() {
  std::string rows;
  std::string shared;
  std::size_t index = 0;
  const int row_count = halvane_bench::sized(20000, 200);
  for (int r = 1; r <= row_count; ++r) {
    rows += fmt::format(R"(<row r="{}">)", r);
    for (int c = 0; c < 17; ++c) {
      const std::string ref = fmt::format("{}{}", static_cast<char>('A' + c), r);
      if (c % 2 == 0) {
        rows += fmt::format(R"(<c r="{}" t="s"><v>{}</v></c>)", ref, index++);
        shared += fmt::format("<si><t>Line{}_AI{:05}_{}</t></si>", r % 9, r, c);
      } else {
        rows += fmt::format(R"(<c r="{}"><v>{}</v></c>)", ref, r * 17 + c);
      }
    }
    rows += "</row>";
  }
  return zip_of(book(sheet_of(rows, fmt::format("A1:Q{}", row_count)),
                     kHead + R"(<sst xmlns=")" + kMain + R"(">)" + shared + "</sst>"));
}

// The high-water mark above the resident size before one read, in MiB.
double peak_growth_mib(const std::string& bytes, bool& refused) {
  return halvane_bench::peak_growth_mib([&] {
    auto r = tio::read_xlsx_sheets(bytes);
    refused = !r.has_value();
    benchmark::DoNotOptimize(r);
  });
}

void run(benchmark::State& state, const std::string& bomb) {
  static const std::string reference = ordinary_table();
  bool reference_refused = false;
  bool refused = false;
  double reference_mib = 0;
  double bomb_mib = 0;
  for (auto _ : state) {
    reference_mib = peak_growth_mib(reference, reference_refused);
    bomb_mib = peak_growth_mib(bomb, refused);
  }
  if (reference_refused) state.SkipWithError("the ordinary table was refused");
  state.counters["peak_growth_mib"] = bomb_mib;
  state.counters["reference_growth_mib"] = reference_mib;
  state.counters["ratio"] = reference_mib > 0 ? bomb_mib / reference_mib : 0;
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["zip_kib"] = static_cast<double>(bomb.size()) / 1024.0;
}

void BM_SharedStringsBomb(benchmark::State& state) {
  static const std::string bomb = shared_strings_bomb();
  run(state, bomb);
}
BENCHMARK(BM_SharedStringsBomb)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SheetElementBomb(benchmark::State& state) {
  static const std::string bomb = sheet_bomb();
  run(state, bomb);
}
BENCHMARK(BM_SheetElementBomb)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
