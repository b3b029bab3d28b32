// The tag import, export and single-tag read endpoints over loopback, on real
// project files, the real readers and writers, and for the read a real plugin
// host whose driver answers from a script.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/record/read.hpp"
#include "core/tag_table/tag_def.hpp"
#include "plugins/host/plugin_host.hpp"
#include "core/async/async_semaphore.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/plugins/scripted_tools.hpp"
#include "tags/table_io/export.hpp"
#include "server/support/tags_api_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using halvane_test::calc_tag;
using halvane_test::HttpReply;
using halvane_test::ProjectDir;
using halvane_test::ScreenBuilder;
using halvane_test::tag_of;
using halvane_test::TagsApi;
using halvane_test::TestClient;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using Files = std::map<std::string, std::string>;

// The UTF-8 byte order mark. Imports have to accept a file with or without it, and a CSV export
// has to begin with it.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// The 17 column titles in export order, compared byte for byte. Imports also take the English
// names, such as name and desc, that the tests below use.
constexpr std::string_view kHeader =
    "变量名,描述,分组,类别,数据类型,读写模式,单位,下限,上限,设定值,缩放,偏移,小数位,设备,地址,"
    "采集周期ms,公式\n";

using halvane_test::stored_names;

using halvane_test::write_project;

// A file body as a browser uploads it, not declared as JSON.
HttpReply upload(const TagsApi& api, std::string_view target, std::string_view body,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Every upload opens its own connection, so a reply that closes it, as one to an oversized body
  // may, does not disturb the next upload.
  TestClient client(api.port());
  headers.emplace_back("Content-Type", "application/octet-stream");
  return client.request("POST", target, std::move(headers), body);
}

// A function that returns a value cannot use the ASSERT macros, so a failed export is recorded as
// a failure and an empty string is returned.
std::string workbook(const std::vector<TagDef>& tags) {
  auto book = quarn_tags::table_io::export_xlsx(tags);
  EXPECT_TRUE(book) << book.error().joined();
  return book ? *book : std::string();
}

// The number in "导入校验未通过，共 {} 处错误" and the number of row errors.
std::pair<int, int> refusal_counts(const HttpReply& r) {
  // Anchored at the start, so the error text must come first in the body. Both patterns are static
  // and are compiled only once.
  static const std::regex error(
      R"re(^\{"error":"导入校验未通过，共 (\d+) 处错误","row_errors":\[)re");
  static const std::regex row(R"re(\{"sheet":)re");
  std::smatch m;
  // The pair of -1 stands for a body of another shape. The caller requires a positive row count,
  // so it fails there instead of passing as two equal numbers.
  if (!std::regex_search(r.body, m, error)) return {-1, -1};
  // Each row error opens with its sheet key, so counting those openings counts the errors listed,
  // independently of the number the message states.
  const auto rows = std::distance(std::sregex_iterator(r.body.begin(), r.body.end(), row),
                                  std::sregex_iterator());
  return {std::stoi(m[1]), static_cast<int>(rows)};
}

// ---- import ----

class TagImport : public ::testing::Test {
 protected:
  // Used is on a screen; Spare and Zed are used nowhere.
  void SetUp() override {
    write_project(api_, {tag_of("Used", TagKind::io), tag_of("Spare", TagKind::io),
                         tag_of("Zed", TagKind::io)});
    api_.project.screen(ScreenBuilder("s1").unit("u1", "泵", {"Used"}));
    api_.mark_screens_collected();
  }

  TagsApi api_;
};

// The same rows are imported twice. The first pass adds New1 and updates Spare, making 4 tags in
// all. The second, with the mark, finds both present and so reports 0 added and 2 updated. A mark
// that was not stripped would stick to the first column title.
TEST_F(TagImport, UpdateFromCsvWithOrWithoutAByteOrderMark) {
  api_.start();
  for (const std::string_view bom : {std::string_view(), kBom}) {
    const std::string csv = std::string(bom) + "name,desc\nNew1,新\nSpare,备用\n";
    const auto r = upload(api_, "/api/tags/import", csv);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, bom.empty()
                          ? R"({"mode":"update","added":1,"updated":1,"removed":0,"total":4})"
                          : R"({"mode":"update","added":0,"updated":2,"removed":0,"total":4})");
  }
  EXPECT_EQ(stored_names(api_), (std::vector<std::string>{"New1", "Spare", "Used", "Zed"}));
  EXPECT_EQ(api_.recorder->passes(), 2u) << "one collection before each answer";
}

// The same bytes are sent twice. Without a format they are read as CSV and fail the encoding
// check, so the content is not sniffed. The format value is matched without regard to case.
TEST_F(TagImport, TheFormatAloneChoosesTheReader) {
  const std::string book = workbook({tag_of("Used", TagKind::io), tag_of("Book1", TagKind::io)});
  api_.start();
  const auto as_csv = upload(api_, "/api/tags/import", book);
  EXPECT_EQ(as_csv.status, 400u);
  EXPECT_NE(as_csv.body.find(R"({"sheet":"CSV","row":1,"field":"encoding",)"
                             R"("message":"CSV 文件必须是 UTF-8 编码"})"),
            std::string::npos)
      << as_csv.body;
  const auto as_book = upload(api_, "/api/tags/import?format=XLSX&mode=replace", book);
  ASSERT_EQ(as_book.status, 200u) << as_book.body;
  // The table held Used, Spare and Zed, and the book holds Used and Book1: one added, one updated,
  // two removed, two left.
  EXPECT_EQ(as_book.body, R"({"mode":"replace","added":1,"updated":1,"removed":2,"total":2})");
  EXPECT_EQ(stored_names(api_), (std::vector<std::string>{"Book1", "Used"}));
}

TEST_F(TagImport, RefusalsReportEveryRowAndWriteNothing) {
  const std::string book = workbook({tag_of("Used", TagKind::io)});
  struct Row {
    const char* name;
    std::string target;
    std::string body;
    std::string expect;  // a part of the body
  };
  // In the first row Used is missing from the file while screen s1 shows it. That fault belongs to
  // no line, so it is reported as row 0 with the dropped tag as its field. Half a workbook has
  // lost the zip directory, which sits at the end of the file. In the byte strings the last hex
  // escape ends only because g is no hex digit; a text starting with a to f would be swallowed by
  // it.
  const Row rows[] = {
      {"replace drops a tag a screen shows", "/api/tags/import?mode=replace", "name\nSpare\nZed\n",
       R"({"error":"导入校验未通过，共 1 处错误","row_errors":[{"sheet":"整表替换","row":0,"field":"Used",)"},
      {"header only", "/api/tags/import", std::string(kHeader),
       R"("message":"文件中没有读取到任何点位数据行"})"},
      {"empty body", "/api/tags/import", "", R"({"error":"导入校验未通过，共 1 处错误")"},
      {"random bytes as CSV", "/api/tags/import", "\xff\xfe\x01\x80garbage",
       R"("field":"encoding")"},
      {"random bytes as a workbook", "/api/tags/import?format=xlsx", "\xff\xfe\x01\x80garbage",
       R"("message":"不是有效的 .xlsx 文件：)"},
      {"a truncated workbook", "/api/tags/import?format=xlsx", book.substr(0, book.size() / 2),
       R"({"error":"导入校验未通过，共 1 处错误")"},
      {"two errors", "/api/tags/import", "name,scale\nBad1,0\nBad2,0\n",
       R"({"error":"导入校验未通过，共 2 处错误")"},
  };
  const Files before = api_.project_files();
  api_.start();
  for (const Row& row : rows) {
    const auto r = upload(api_, row.target, row.body);
    EXPECT_EQ(r.status, 400u) << row.name << ": " << r.body;
    EXPECT_NE(r.body.find(row.expect), std::string::npos) << row.name << ": " << r.body;
    // The count in the message has to equal the number of errors listed, and at least one must be
    // listed, even for faults that concern the file as a whole.
    const auto [stated, listed] = refusal_counts(r);
    EXPECT_GT(listed, 0) << row.name << ": " << r.body;
    EXPECT_EQ(stated, listed) << row.name;
  }
  EXPECT_EQ(api_.project_files(), before);
  EXPECT_EQ(api_.recorder->passes(), 0u);
  EXPECT_EQ(api_.get("/api/tags/export").status, 200u) << "the server keeps serving";
}

TEST_F(TagImport, ReplaceOfUnusedTagsReportsThemRemoved) {
  api_.start();
  // Nothing uses Spare or Zed, so replace may drop them, in contrast to the refused row above that
  // drops Used. A row with just a name still counts as an update.
  const auto r = upload(api_, "/api/tags/import?mode=replace", "name\nUsed\n");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"mode":"replace","added":0,"updated":1,"removed":2,"total":1})");
  EXPECT_EQ(stored_names(api_), std::vector<std::string>{"Used"});
}

TEST_F(TagImport, QueryFaultsAreRefusedBeforeTheLock) {
  api_.start();
  // Any request that reached the lock would wait behind it.
  auto held = api_.state->project_lock->try_lock();
  ASSERT_TRUE(held);
  // An unknown mode, an empty mode and a format given twice. The empty value is refused and does
  // not fall back to the default that applies when mode is absent.
  for (const char* target : {"/api/tags/import?mode=merge",
                             "/api/tags/import?mode=", "/api/tags/import?format=csv&format=xlsx"}) {
    const auto r = upload(api_, target, "name\nNew\n");
    EXPECT_EQ(r.status, 400u) << target << ": " << r.body;
  }
  // Nothing may be queued even after the replies. The test thread itself holds the lock, so an
  // upload that waited for it could not be answered.
  EXPECT_EQ(api_.state->project_lock->waiting(), 0u);
}

TEST_F(TagImport, ABodyOverTheLimitIs413) {
  const Files before = api_.project_files();
  api_.start();
  // The title line takes 5 bytes and the letters fill the rest, for a total one byte over 2 MiB.
  std::string big = "name\n" + std::string(2 * 1024 * 1024 + 1 - 5, 'a');
  ASSERT_EQ(big.size(), 2u * 1024 * 1024 + 1);
  EXPECT_EQ(upload(api_, "/api/tags/import", big).status, 413u);
  big.pop_back();
  // With one byte less the body is exactly 2 MiB and passes the size check, so the limit itself is
  // allowed. The refusal is now a 400, which comes from reading the content.
  EXPECT_EQ(upload(api_, "/api/tags/import", big).status, 400u) << "2 MiB is read, and refused";
  EXPECT_EQ(api_.project_files(), before);
}

// Browsers send text/plain to another site without asking first, so the Origin header has to be
// what stops it. The import would otherwise succeed and remove Spare and Zed.
TEST_F(TagImport, ACrossSitePlainTextUploadIsRefused) {
  const Files before = api_.project_files();
  api_.start();
  TestClient client(api_.port());
  const auto r = client.request("POST", "/api/tags/import?mode=replace",
                                {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}},
                                "name\nUsed\n");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(api_.project_files(), before);
}

// Formulas may name the system tags; the import's formula check knows them.
TEST(TagImportSystemTags, AFormulaOnASystemTagImportsInBothModes) {
  for (const char* mode : {"update", "replace"}) {
    TagsApi api;
    write_project(api, {tag_of("A", TagKind::io)});
    api.start();
    // The file lists A as well as Up, so replace drops nothing and both modes face the same
    // question: whether a formula may name a system tag that is neither in the file nor in the
    // table.
    const auto r = upload(api, fmt::format("/api/tags/import?mode={}", mode),
                          "name,kind,expression\nA,io,\nUp,calc,System_Ch_default_sim_Online\n");
    EXPECT_EQ(r.status, 200u) << mode << ": " << r.body;
  }
}

// ---- export ----

TEST(TagExport, FormatChoosesTheFileAndItsName) {
  TagsApi api;
  write_project(api, {tag_of("A", TagKind::io)});
  api.start();
  struct Row {
    const char* query;
    const char* type;
    const char* name;
  };
  // The format is matched without regard to case, and an unknown value such as json gives CSV, as
  // does leaving it out. Giving the parameter twice is an error, checked after the loop.
  const Row rows[] = {
      {"?format=Xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
       "quarn-tags.xlsx"},
      {"?format=json", "text/csv; charset=utf-8", "quarn-tags.csv"},
      {"", "text/csv; charset=utf-8", "quarn-tags.csv"},
  };
  for (const Row& row : rows) {
    const auto r = api.get(std::string("/api/tags/export") + row.query);
    ASSERT_EQ(r.status, 200u) << row.query;
    EXPECT_EQ(r.header("Content-Type"), row.type) << row.query;
    EXPECT_EQ(r.header("Content-Disposition"), fmt::format("attachment; filename=\"{}\"", row.name))
        << row.query;
    const bool book = std::string_view(row.name).ends_with(".xlsx");
    // A workbook is a zip archive, whose first entry starts with these four bytes. Comparing with
    // book checks both ways: the workbook must have them and the CSV must not.
    EXPECT_EQ(r.body.starts_with("PK\x03\x04"), book) << row.query;
    if (!book) {
      EXPECT_TRUE(r.body.starts_with(std::string(kBom) + std::string(kHeader)));
    }
  }
  EXPECT_EQ(api.get("/api/tags/export?format=csv&format=xlsx").status, 400u);
}

// The compare is exact, so no blank line or placeholder row may follow the header when there are
// no tags.
TEST(TagExport, AnEmptyTableIsTheMarkAndTheHeader) {
  TagsApi api;
  write_project(api, {});
  api.start();
  const auto r = api.get("/api/tags/export");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, std::string(kBom) + std::string(kHeader));
}

// A table that cannot be parsed has to give an error and not a file with only a header, which
// would look like a project without tags.
TEST(TagExport, AnUnreadableTableIs500) {
  TagsApi api;
  api.project.raw("project/tags.json", "[{");
  api.start();
  const auto r = api.get("/api/tags/export");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body.find(R"({"error":")"), 0u) << r.body;
}

// ---- read ----

TEST(TagRead, ReadsOneTagFromItsPluginChannel) {
  TagsApi api;
  // The script holds a pointer to the fixture's clock, so api has to be declared first.
  halvane_test::ScriptedTools tools(&api.clock);
  quarn_plugins::host::DriverSpec spec;
  spec.protocol = "modbus_tcp";
  spec.probe = "probe";
  // The tool the host calls for a read. The same name is used below to script the answer and to
  // count the calls.
  spec.read = "read_points";
  spec.protocol_meta.protocol = "modbus_tcp";
  api.state->plugins->records().install(
      {"modbus", "Modbus 驱动", std::nullopt,
       quarn_plugins::host::InstalledPlugin::Manifest{std::move(spec)},
       tools.connection("modbus")});
  // The read follows a chain of names: the tag's channel_id "pa" gives this channel, its plugin_id
  // gives the installed plugin, and its protocol gives the driver spec. Each pair has to match
  // exactly.
  quarn_core::channel::ChannelConfig channel;
  channel.id = channel.name = "pa";
  channel.kind = quarn_core::channel::ChannelKind::plugin_driver;
  channel.plugin_id = "modbus";
  channel.protocol = "modbus_tcp";
  halvane::runtime::CollectConfig config;
  config.channels = {channel};
  *api.state->runtime->config.write() = std::move(config);
  TagDef t1 = tag_of("T1", TagKind::io);
  t1.channel_id = "pa";
  // A scale other than 1 keeps the two values in the reply apart: the raw 1.5 times 10 gives 15.0.
  t1.scale = 10.0;
  write_project(api, {t1});
  // Samples are keyed by tag name. The answer also moves the scripted clock on by 4 ms, so the
  // latency in the reply is exactly 4 however long the test really takes.
  tools.set("read_points", halvane_test::ToolOutcome::text(
                               R"({"online":true,"samples":{"T1":{"quality":"good","value":1.5}}})")
                               .advancing(4ms));
  api.start();

  const auto r = api.send("POST", "/api/tags/T1/read");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The expected start ends at the opening quote of the timestamp, whose value is left open. The
  // latency behind it is checked on its own.
  EXPECT_EQ(r.body.find(R"({"tag":"T1","channel_id":"pa","raw_value":1.5,"value":15.0,)"
                        R"("quality":"good","updated_at":")"),
            0u)
      << r.body;
  EXPECT_NE(r.body.find(R"("latency_ms":4})"), std::string::npos) << r.body;
  // One request must lead to exactly one call of the driver.
  EXPECT_EQ(tools.calls_of("read_points").size(), 1u);

  // The path segment decodes to a single space, which counts as an empty name and is refused with
  // 400 instead of being looked up.
  const auto blank = api.send("POST", "/api/tags/%20/read");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(blank.body, R"({"error":"变量名不能为空"})");
}

}  // namespace
