// Record decoding on a 2 MiB body (the request body limit): 10,000 tag-like
// records of 20 keys read straight from text and from a parsed Value, next to
// nlohmann-json parsing the same bytes into its own tree, simdjson's on-demand
// API decoding them into the same structs (the speed reference), and the same body
// taken through the HTTP body extraction. A 100 KB tagged object is buffered
// and its variant decoded, and a list of 80,000 small tagged objects is read
// next to the same list as plain records. Key and word matching are measured alone. The
// project files that the collection tick rereads on every step are decoded at
// their expected sizes: 5,000 alarm rules, 200 history groups of 50 tags, 500
// monitored equipments. "allocs"
// counts operator new calls per iteration. The real tag record: the tag file
// decoded, 10,000 tags written both ways.

#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <variant>

#include "core/alarm/rule.hpp"
#include "core/history/group.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/oee/config.hpp"
#include "core/record/record.hpp"
#include "core/screen/point_words.hpp"
#include "core/tag_table/tag_def.hpp"
#include "core/tag_table/words.hpp"
#include "server/http/body.hpp"
#include "server/http/extract/json_body.hpp"
#include "server/http/request.hpp"
#include "support/alloc_counter.hpp"
#include "support/run_awaitable.hpp"
#include "support/smoke.hpp"

namespace {

namespace qj = quarn_core::json;
namespace rec = quarn_core::record;
namespace tt = quarn_core::tag_table;
using quarn_core::screen::PointAccess;

// Times turning JSON text into records and back, on texts that are built once on first use and
// then shared. The generated tag list feeds the text, value, simdjson, nlohmann, writing and HTTP
// benchmarks, and its first part becomes the tagged object. Record types are bound to their JSON
// keys by table functions, which the decoders look up by type. run_counted wraps a piece of work
// and counts its allocations, while benchmarks that must keep set-up or clean-up out of their
// figures run their own loop. Decoding into records is checked in each iteration, so a failed
// decode is reported as an error and not as a fast run.
const std::size_t kBodyLimit = halvane_bench::sized<std::size_t>(2 * 1024 * 1024, 256 * 1024);
const std::size_t kRecords = halvane_bench::sized<std::size_t>(10000, 200);

// A tag-like record of 20 keys.
struct BenchTag {
  std::string name, desc;
  // od_tag writes only the keys it meets, so the initial values in this struct are what a record
  // keeps for keys its text leaves out.
  std::string group = "默认分组";
  tt::TagKind kind{};
  tt::DataType data_type{};
  PointAccess access{};
  std::string unit;
  std::optional<double> lo, hi, sp;
  double scale = 1.0;
  double offset = 0;
  std::optional<std::uint8_t> decimals;
  std::string channel_id, device, address;
  std::uint64_t poll_interval_ms = 0;
  tt::CollectPolicy collect_mode{};
  std::string expression;
  std::optional<qj::Value> initial_value;
};

// The order of the entries is part of the contract with od_tag, which switches on the position
// that find_key returns: name is 0, decimals 12, initial_value 19. Inserting a key in the middle
// shifts every later position, and the cases there have to move with it.
constexpr auto record_table(std::type_identity<BenchTag>) {
  using R = BenchTag;
  namespace r = rec;
  return r::table<R>(
      "BenchTag", r::required("name", &R::name), r::defaulted("desc", &R::desc),
      r::defaulted("group", &R::group), r::defaulted("kind", &R::kind),
      r::defaulted("data_type", &R::data_type), r::defaulted("access", &R::access),
      r::defaulted("unit", &R::unit), r::optional_defaulted("lo", &R::lo),
      r::optional_defaulted("hi", &R::hi), r::optional_defaulted("sp", &R::sp),
      r::defaulted("scale", &R::scale), r::defaulted("offset", &R::offset),
      r::optional_defaulted("decimals", &R::decimals), r::defaulted("channel_id", &R::channel_id),
      r::defaulted("device", &R::device), r::defaulted("address", &R::address),
      r::defaulted("poll_interval_ms", &R::poll_interval_ms),
      r::defaulted("collect_mode", &R::collect_mode), r::defaulted("expression", &R::expression),
      r::optional_defaulted("initial_value", &R::initial_value));
}

// 10,000 records as a body would carry them: the keys a client sets (about
// half, in varying order of presence), defaults for the rest; descriptions
// padded so that the whole text is just under 2 MiB.
std::string tag_records(std::size_t pad) {
  // These are the JSON spellings of the enumerations. Each must be a word its enumeration's table
  // knows, or the decoders refuse the whole list.
  static const char* const kinds[] = {"io", "internal", "calc", "system"};
  static const char* const types[] = {"float", "int", "bool", "string"};
  static const char* const modes[] = {"auto", "proactive", "reactive", "on_demand"};
  qj::Emitter e(qj::Style::compact);
  e.begin_array();
  for (int i = 0; i < static_cast<int>(kRecords); ++i) {
    e.begin_object();
    e.member("name", "pump_" + std::to_string(i));
    // Two descriptions in three contain quotes, which are escaped in the text, so the decoders
    // have to resolve escapes; the third holds multi-byte characters instead.
    std::string desc = (i % 3 == 0) ? "出口压力" : "outlet \"p\"";
    desc += std::string(pad, 'x');
    e.member("desc", desc);
    // The conditions use different moduli so that neighbouring records carry different sets of
    // keys. Record 0 has scale, collect_mode and initial_value but no group, lo, hi or decimals;
    // record 1 has group, access, lo, hi and decimals but none of those three.
    if (i % 2) e.member("group", "泵站");
    e.member("kind", kinds[i % 4]);
    // The kind changes with every record and the type with every fourth, so 16 records in a row
    // cover all 16 pairs. Record 5 is internal with type int.
    e.member("data_type", types[(i / 4) % 4]);
    if (i % 3 == 1) e.member("access", "read_write");
    e.member("unit", (i % 2) ? "MPa" : "℃");
    if (i % 2) e.member("lo", -10.5 + i);
    if (i % 3) e.member("hi", 1e3 + i * 0.25);
    if (i % 7 == 0) e.member("scale", 1.5);
    if (i % 4) e.member("decimals", i % 6);
    e.member("channel_id", "ch" + std::to_string(i % 12));
    e.member("address", "4" + std::to_string(1000 + i));
    e.member("poll_interval_ms", 500 + (i % 10) * 100);
    if (i % 5 == 0) e.member("collect_mode", modes[i % 4]);
    // The remainder 2 is also the one that picks the kind calc above, so exactly the calculated
    // tags get a formula. It names the record before: record 2 holds [pump_1]*2, and i - 1 is
    // never negative.
    if (i % 4 == 2) e.member("expression", "[pump_" + std::to_string(i - 1) + "]*2");
    if (i % 5 == 0) e.member("initial_value", qj::Value(1.5));
    e.end_object();
  }
  e.end_array();
  return std::move(e).take();
}

const std::string& tag_text() {
  static const std::string doc = [] {
    const std::size_t bare = tag_records(0).size();
    if (bare > kBodyLimit) std::abort();  // the records alone must fit a body
    // Each pad character adds one byte to every record, because x needs no escaping. The division
    // rounds down, so the text never passes the limit and falls short by less than kRecords bytes:
    // with 905,000 bytes to spare and 10,000 records, each gets 90 and 5,000 stay unused. The
    // check above also keeps the unsigned subtraction from wrapping.
    return tag_records((kBodyLimit - bare) / kRecords);
  }();
  return doc;
}

// Runs fn once per iteration and adds up how far the allocation counter moved; kAvgIterations
// divides that sum by the number of iterations. The byte rate assumes that fn works on tag_text,
// so a benchmark on another text must call SetBytesProcessed again after this returns, which
// replaces the value.
template <class Fn>
void run_counted(benchmark::State& state, Fn&& fn) {
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const auto before = halvane_bench::allocation_count();
    fn();
    allocs += halvane_bench::allocation_count() - before;
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tag_text().size()));
}

// The decoded vector dies at the end of the lambda, so freeing 10,000 records is part of this
// time, unlike in BM_RecordsFromValue.
void BM_RecordsFromText(benchmark::State& state) {
  const std::string& text = tag_text();
  run_counted(state, [&] {
    auto r = rec::from_text<std::vector<BenchTag>>(text);
    if (!r || r->size() != kRecords) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_RecordsFromText)->Unit(benchmark::kMillisecond);

// Stops at the generic tree: no record is filled and no key is matched. Bad text would make parse
// throw, so there is no result to test.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = tag_text();
  run_counted(state, [&] {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  });
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// The reference decoder: simdjson on demand into the same structs, keys
// matched through the record's table, words through the enumerations' tables,
// repeats and a missing name refused. Errors only need to be detected.
namespace od = simdjson::ondemand;

// The od_ helpers share one rule: true means that the value had the expected type and out was set,
// false makes od_tag refuse the record. A word missing from the enumeration's table is a failure
// too and does not fall back to a default.
template <class E>
bool od_word(od::value v, E& out) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  auto w = rec::find_word<E>(s);
  if (!w) return false;
  out = *w;
  return true;
}

// get_string returns a view into the parser's own buffer, which the next document overwrites, so
// the characters have to be copied into the record.
bool od_string(od::value v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

bool od_double(od::value v, double& out) { return v.get_double().get(out) == simdjson::SUCCESS; }

// Null is tested first because get_double reports it as an error, while here it is a valid way to
// say that there is no value.
bool od_optional_double(od::value v, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  double d = 0;
  if (!od_double(v, d)) return false;
  out = d;
  return true;
}

bool od_value(od::value v, std::optional<qj::Value>& out) {
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS) return false;
  switch (t) {
    case od::json_type::null:
      out.reset();
      // The type is judged from the first character alone, so is_null still has to confirm that
      // the whole word is there.
      return v.is_null();
    case od::json_type::boolean: {
      bool b = false;
      if (v.get_bool().get(b) != simdjson::SUCCESS) return false;
      out = qj::Value(b);
      return true;
    }
    case od::json_type::number: {
      od::number n;
      if (v.get_number().get(n) != simdjson::SUCCESS) return false;
      // simdjson calls an integer unsigned only when it is too large for a signed 64-bit one, from
      // 2^63 up. So 5 takes the int64 branch, and 1.5, the value this body holds, ends in the
      // double branch.
      if (n.is_uint64())
        out = qj::Value(n.get_uint64());
      else if (n.is_int64())
        out = qj::Value(n.get_int64());
      else
        out = qj::Value(n.get_double());
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s) != simdjson::SUCCESS) return false;
      out = qj::Value(s);
      return true;
    }
    default:
      return false;  // nested trees are not part of this body
  }
}

// Fills t in one pass, in whatever order the text has the keys. met holds one flag per table
// position and serves two checks: a key seen twice is refused at once, and the final return
// demands position 0, the name, which is the only required key. After a false result t may be
// partly filled.
bool od_tag(od::object o, BenchTag& t) {
  std::array<bool, rec::table_of<BenchTag>.size> met{};
  for (auto field : o) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    const std::size_t i = rec::find_key<BenchTag>(key);
    // An unknown key shows as a position outside the table, so the range test must come before met
    // is indexed.
    if (i >= met.size() || met[i]) return false;
    met[i] = true;
    od::value v;
    if (field.value().get(v) != simdjson::SUCCESS) return false;
    bool ok = false;
    switch (i) {
      case 0:
        ok = od_string(v, t.name);
        break;
      case 1:
        ok = od_string(v, t.desc);
        break;
      case 2:
        ok = od_string(v, t.group);
        break;
      case 3:
        ok = od_word(v, t.kind);
        break;
      case 4:
        ok = od_word(v, t.data_type);
        break;
      case 5:
        ok = od_word(v, t.access);
        break;
      case 6:
        ok = od_string(v, t.unit);
        break;
      case 7:
        ok = od_optional_double(v, t.lo);
        break;
      case 8:
        ok = od_optional_double(v, t.hi);
        break;
      case 9:
        ok = od_optional_double(v, t.sp);
        break;
      case 10:
        ok = od_double(v, t.scale);
        break;
      case 11:
        ok = od_double(v, t.offset);
        break;
      case 12: {
        std::uint64_t d = 0;
        // The number is read wide and then limited, since the cast alone would accept too much:
        // 300 would become 44. ok is already false in that case, so the record is refused.
        ok = v.get_uint64().get(d) == simdjson::SUCCESS && d <= 255;
        t.decimals = static_cast<std::uint8_t>(d);
        break;
      }
      case 13:
        ok = od_string(v, t.channel_id);
        break;
      case 14:
        ok = od_string(v, t.device);
        break;
      case 15:
        ok = od_string(v, t.address);
        break;
      case 16:
        ok = v.get_uint64().get(t.poll_interval_ms) == simdjson::SUCCESS;
        break;
      case 17:
        ok = od_word(v, t.collect_mode);
        break;
      case 18:
        ok = od_string(v, t.expression);
        break;
      case 19:
        ok = od_value(v, t.initial_value);
        break;
      // A key that is in the table but has no case lands here with ok still false. A forgotten
      // case therefore fails the benchmark instead of dropping the value unnoticed.
      default:
        break;
    }
    if (!ok) return false;
  }
  return met[0];
}

void BM_SimdjsonOnDemandRecords(benchmark::State& state) {
  const std::string& text = tag_text();
  // simdjson may read a little past the end of its input and needs padding there. The padded copy
  // is made once, before the loop, so it costs the measured decode nothing.
  const simdjson::padded_string padded(text);
  // One parser serves all iterations and keeps its buffers between them, so their allocation is
  // spread over the run and not paid for every document.
  od::parser parser;
  run_counted(state, [&] {
    std::vector<BenchTag> tags;
    od::document doc;
    od::array list;
    bool ok = parser.iterate(padded).get(doc) == simdjson::SUCCESS &&
              doc.get_array().get(list) == simdjson::SUCCESS;
    for (auto element : list) {
      od::object o;
      if (!ok || element.get_object().get(o) != simdjson::SUCCESS) {
        ok = false;
        break;
      }
      // The record is decoded in place in the vector, without a move. A refusal is noticed at the
      // start of the next pass or, for the last element, by the check after the loop.
      ok = od_tag(o, tags.emplace_back());
    }
    if (!ok || tags.size() != kRecords) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(tags);
  });
}
BENCHMARK(BM_SimdjsonOnDemandRecords)->Unit(benchmark::kMillisecond);

// The value reader consumes its Value; each iteration gets a fresh copy made
// outside the timing.
void BM_RecordsFromValue(benchmark::State& state) {
  const auto parsed = qj::parse(tag_text());
  if (!parsed) {
    state.SkipWithError("parse failed");
    return;
  }
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    qj::Value copy = *parsed;
    state.ResumeTiming();
    // The counter is read on both sides of from_value alone, so neither the copy's allocations nor
    // those of the checks are charged to the decoder.
    const auto before = halvane_bench::allocation_count();
    auto r = rec::from_value<std::vector<BenchTag>>(std::move(copy));
    allocs += halvane_bench::allocation_count() - before;
    if (!r || r->size() != kRecords) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    r = {};  // the records' destruction is not decoding
    state.ResumeTiming();
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RecordsFromValue)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state) {
  // Decoding happens once before the loop and the writer gets the same constant records every
  // time. The byte rate from run_counted is based on the size of tag_text, not on the length of
  // the text written here.
  const auto tags = rec::from_text<std::vector<BenchTag>>(tag_text());
  run_counted(state, [&] {
    auto s = rec::to_compact(*tags);
    benchmark::DoNotOptimize(s);
  });
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

// A body held in memory, handed out in the connection's 64 KiB pieces.
class MemorySource final : public halvane::http::BodySource {
 public:
  // Keeps only a view, so the text must outlive the source; in this benchmark it is the static tag
  // text.
  explicit MemorySource(std::string_view body) : body_(body) {}
  [[nodiscard]] std::optional<std::uint64_t> content_length() const override {
    return body_.size();
  }
  [[nodiscard]] bool finished() const override { return at_ == body_.size(); }
  quarn_core::Async<std::expected<std::size_t, halvane::http::BodyError>> read_some(
      std::span<char> buf) override {
    // The piece is bounded by the caller's buffer and by what is left. At the end n is 0, so a
    // further call copies nothing and returns 0 instead of an error. The coroutine never waits for
    // anything, so no input or output delay enters the time.
    const std::size_t n = std::min(buf.size(), body_.size() - at_);
    std::copy_n(body_.data() + at_, n, buf.data());
    at_ += n;
    co_return n;
  }

 private:
  std::string_view body_;
  std::size_t at_ = 0;
};

// Media-type check, the body read whole within the limit, then the same
// decoding as BM_RecordsFromText.
void BM_ExtractJsonBody(benchmark::State& state) {
  const std::string& text = tag_text();
  boost::asio::io_context ioc;
  run_counted(state, [&] {
    // The source cannot be rewound, so every iteration builds a new one, and that set-up counts in
    // the time and the allocations. It is declared before req because the body holds a pointer to
    // it: locals are destroyed in reverse order, so the source outlives the request.
    MemorySource source(text);
    halvane::http::HeaderMap headers;
    headers.add("Content-Type", "application/json");
    halvane::http::Request req("POST", "/api/tags", std::move(headers));
    req.set_body(halvane::http::Body(&source));
    auto r =
        halvane_test::run_awaitable(ioc, halvane::http::extract_json<std::vector<BenchTag>>(req));
    if (!r || r->size() != kRecords) state.SkipWithError("extraction failed");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_ExtractJsonBody)->Unit(benchmark::kMillisecond);

// A tagged action holding about 100 KB of tag records, its tag last so that
// every key waits in the buffer.
struct BenchUpsert {
  std::string id;
  std::vector<BenchTag> tags;
};
// The small alternative of BenchAction. Its single key makes it the element of the long tagged
// list, where the cost of the tag stage is large next to the decoding itself.
struct BenchDrop {
  std::string name;
};
constexpr auto record_table(std::type_identity<BenchUpsert>) {
  return rec::table<BenchUpsert>("BenchUpsert", rec::required("id", &BenchUpsert::id),
                                 rec::required("tags", &BenchUpsert::tags));
}
constexpr auto record_table(std::type_identity<BenchDrop>) {
  return rec::table<BenchDrop>("BenchDrop", rec::required("name", &BenchDrop::name));
}
// The order of the alternatives sets index(): BenchDrop is 0 and BenchUpsert 1, which
// BM_TaggedFromText checks. The using line brings in the variant's constructors, so an action can
// be made directly from either record.
struct BenchAction : std::variant<BenchDrop, BenchUpsert> {
  using variant::variant;
};
// Names kind as the deciding key: the word drop leads to BenchDrop and upsert_tags to BenchUpsert.
// The generated texts must use exactly these words.
constexpr auto tagged_table(std::type_identity<BenchAction>) {
  return rec::tagged<BenchAction>("BenchAction", "kind", rec::variant<BenchDrop>("drop", "Drop"),
                                  rec::variant<BenchUpsert>("upsert_tags", "UpsertTags"));
}

const std::string& tagged_text() {
  static const std::string doc = [] {
    const std::string& all = tag_text();
    // Whole records from the start of the 2 MiB list, about 100 KB of them.
    std::size_t cut = all.find("},{", 100 * 1024);
    // cut is the position of a record's closing brace, and cut + 1 characters keep that brace but
    // not the comma after it. From [{a},{b}] with cut at 3 this leaves [{a}, and the literal that
    // follows closes the list.
    return R"({"id":"plan-1","tags":)" + all.substr(0, cut + 1) + R"(],"kind":"upsert_tags"})";
  }();
  return doc;
}

// Covers the buffering stage alone. Set against BM_TaggedFromText on the same text, it shows how
// much of that time goes into picking and decoding the alternative.
void BM_TaggedBuildContent(benchmark::State& state) {
  const std::string& text = tagged_text();
  run_counted(state, [&] {
    qj::Reader reader(text);
    auto c = rec::read_content(reader);
    if (!c) state.SkipWithError("buffering failed");
    benchmark::DoNotOptimize(c);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TaggedBuildContent)->Unit(benchmark::kMicrosecond);

void BM_TaggedFromText(benchmark::State& state) {
  const std::string& text = tagged_text();
  run_counted(state, [&] {
    auto r = rec::from_text<BenchAction>(text);
    if (!r || r->index() != 1) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TaggedFromText)->Unit(benchmark::kMicrosecond);

// The same object read as a plain record, without buffering: the cost of the
// tag stage is the difference.
struct BenchPlain {
  std::string id, kind;
  std::vector<BenchTag> tags;
};
// Here kind is an ordinary required string, so the decoder reads the same bytes as for BenchAction
// but has no alternative to choose.
constexpr auto record_table(std::type_identity<BenchPlain>) {
  return rec::table<BenchPlain>("BenchPlain", rec::required("id", &BenchPlain::id),
                                rec::required("kind", &BenchPlain::kind),
                                rec::required("tags", &BenchPlain::tags));
}

void BM_TaggedAsPlainRecord(benchmark::State& state) {
  const std::string& text = tagged_text();
  run_counted(state, [&] {
    auto r = rec::from_text<BenchPlain>(text);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TaggedAsPlainRecord)->Unit(benchmark::kMicrosecond);

// 80,000 small tagged elements in one list, one per line, against the same
// list read as plain records: the tag stage must cost the same for every
// element wherever it stands in the text.
const std::size_t kListElements = halvane_bench::sized<std::size_t>(80000, 800);

const std::string& tagged_list_text() {
  static const std::string doc = [] {
    std::string s = "[";
    for (std::size_t i = 0; i < kListElements; ++i) {
      if (i != 0) s += ",\n";
      // kind comes after name in every element, so each one holds a key that is met before its
      // alternative is known. Element 0 reads {"name":"tag_0","kind":"drop"}.
      s += R"({"name":"tag_)" + std::to_string(i) + R"(","kind":"drop"})";
    }
    s += "]";
    return s;
  }();
  return doc;
}

struct BenchNamed {
  std::string name, kind;
};
constexpr auto record_table(std::type_identity<BenchNamed>) {
  return rec::table<BenchNamed>("BenchNamed", rec::required("name", &BenchNamed::name),
                                rec::required("kind", &BenchNamed::kind));
}

void BM_TaggedListFromText(benchmark::State& state) {
  const std::string& text = tagged_list_text();
  run_counted(state, [&] {
    auto r = rec::from_text<std::vector<BenchAction>>(text);
    if (!r || r->size() != kListElements) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TaggedListFromText)->Unit(benchmark::kMillisecond);

// The gap to BM_TaggedListFromText, divided by the number of elements, is the price of one tag
// stage: 8 ms more over 80,000 elements would be 100 ns each.
void BM_TaggedListAsPlainRecords(benchmark::State& state) {
  const std::string& text = tagged_list_text();
  run_counted(state, [&] {
    auto r = rec::from_text<std::vector<BenchNamed>>(text);
    if (!r || r->size() != kListElements) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TaggedListAsPlainRecords)->Unit(benchmark::kMillisecond);

// Matching every key of the record and every word of two enumerations.
void BM_MatchKeysAndWords(benchmark::State& state) {
  static constexpr auto keys = rec::table_of<BenchTag>.keys();
  const std::string_view words[] = {"io", "internal", "calc", "system", "auto", "on_demand", "x"};
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const auto before = halvane_bench::allocation_count();
    std::size_t sum = 0;
    // One iteration makes 21 key look-ups, the 20 table keys and Name with a capital letter, and
    // 14 word look-ups, since each of the 7 words is tried in both enumerations. The results are
    // summed so that the compiler cannot drop the calls.
    for (auto k : keys) sum += rec::find_key<BenchTag>(k);
    sum += rec::find_key<BenchTag>("Name");
    for (auto w : words) {
      sum += rec::find_word<tt::TagKind>(w).has_value();
      sum += rec::find_word<tt::CollectPolicy>(w).has_value();
    }
    benchmark::DoNotOptimize(sum);
    allocs += halvane_bench::allocation_count() - before;
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MatchKeysAndWords);

// The project files as the savers write them (pretty), built once.
const std::string& alarms_file() {
  static const std::string doc = [] {
    using quarn_core::alarm::AlarmRule;
    std::vector<AlarmRule> rules(halvane_bench::sized<std::size_t>(5000, 100));
    for (std::size_t i = 0; i < rules.size(); ++i) {
      AlarmRule& r = rules[i];
      r.id = "rule_" + std::to_string(i);
      r.name = "出口压力高 " + std::to_string(i);
      r.tag = "line" + std::to_string(i % 37) + ".pump_" + std::to_string(i);
      // The casts here and for the severity run through the numbers 0 to 3, so both enumerations
      // need a value for each of them to be written as a word.
      r.condition = static_cast<quarn_core::alarm::AlarmCondition>(i % 4);
      r.threshold = 80.5 + static_cast<double>(i) * 0.25;
      r.deadband = (i % 3) ? 0.5 : 0.0;
      r.delay_sec = static_cast<std::uint32_t>(i % 10);
      r.severity = static_cast<quarn_core::alarm::AlarmSeverity>(i % 4);
      r.message = "压力超过上限，请检查";
      // Optional parts appear on different rules, so short and long records alternate. Rule 0 has
      // snapshot tags but no device, rule 1 a device but no snapshot tags, and rule 5 has both.
      if (i % 2) {
        r.device_screen_id = "screen_" + std::to_string(i % 20);
        r.device_unit_id = "unit_" + std::to_string(i % 50);
        r.device_name = std::to_string(i % 50) + "号泵";
      }
      if (i % 5 == 0) r.snapshot_tags = {"line1.flow", "line1.temp"};
    }
    return rec::to_pretty(rules);
  }();
  return doc;
}

const std::string& history_file() {
  static const std::string doc = [] {
    using quarn_core::history::HistoryGroup;
    // At full size this makes 200 times 50, or 10,000 tag names, so the time is mostly that of
    // reading lists of strings and not of matching keys.
    std::vector<HistoryGroup> groups(halvane_bench::sized<std::size_t>(200, 10));
    for (std::size_t i = 0; i < groups.size(); ++i) {
      HistoryGroup& g = groups[i];
      g.id = "group_" + std::to_string(i);
      g.name = "历史组 " + std::to_string(i);
      g.mode = static_cast<quarn_core::history::HistoryMode>(i % 2);
      for (std::size_t t = 0; t < 50; ++t)
        g.tags.push_back("line" + std::to_string(i % 37) + ".tag_" + std::to_string(t));
    }
    return rec::to_pretty(groups);
  }();
  return doc;
}

const std::string& oee_file() {
  static const std::string doc = [] {
    quarn_core::oee::OeeProjectConfig c;
    c.equipments.resize(halvane_bench::sized<std::size_t>(500, 20));
    for (std::size_t i = 0; i < c.equipments.size(); ++i) {
      auto& e = c.equipments[i];
      e.screen_id = "screen_" + std::to_string(i % 20);
      e.unit_id = "unit_" + std::to_string(i);
      // canonical_key takes no argument and works from the equipment itself, so the screen and
      // unit ids are filled in before it is called. The unit id differs for every equipment, while
      // 20 screen ids are shared.
      e.id = e.canonical_key();
      e.device_name = std::to_string(i) + "号设备";
      e.run_tag = "line" + std::to_string(i) + ".run";
      e.stop_tag = "line" + std::to_string(i) + ".stop";
      if (i % 2) e.alarm_tag = "line" + std::to_string(i) + ".alarm";
      e.output_tag = "line" + std::to_string(i) + ".count";
      if (i % 3) e.reject_tag = "line" + std::to_string(i) + ".reject";
      e.ideal_cycle_sec = 12.5;
    }
    return rec::to_pretty(c);
  }();
  return doc;
}

// Keeps its own loop so that the counter is read right after from_text and the byte rate follows
// the file passed in. Callers build that file while passing the argument, before the loop starts,
// so writing it is never timed.
template <class T>
void decode_file(benchmark::State& state, const std::string& text) {
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const auto before = halvane_bench::allocation_count();
    auto r = rec::from_text<T>(text);
    allocs += halvane_bench::allocation_count() - before;
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["file_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_AlarmRulesFile(benchmark::State& state) {
  decode_file<std::vector<quarn_core::alarm::AlarmRule>>(state, alarms_file());
}
BENCHMARK(BM_AlarmRulesFile)->Unit(benchmark::kMillisecond);

void BM_HistoryGroupsFile(benchmark::State& state) {
  decode_file<std::vector<quarn_core::history::HistoryGroup>>(state, history_file());
}
BENCHMARK(BM_HistoryGroupsFile)->Unit(benchmark::kMillisecond);

void BM_OeeConfigFile(benchmark::State& state) {
  decode_file<quarn_core::oee::OeeProjectConfig>(state, oee_file());
}
BENCHMARK(BM_OeeConfigFile)->Unit(benchmark::kMillisecond);

// The tag file as the project store writes it: pretty, with Chinese
// descriptions and groups, and the keys a real table sets (ranges on most
// analogue tags, a formula on calculated ones). Reread on every collection
// tick and request, so its decoding and writing are measured on the real
// record.
std::vector<tt::TagDef> plant_tags(std::size_t count) {
  // descs and units are read with the same index k and have to stay in step: entry 0 is a pressure
  // in MPa, entries 5 and 6 are states without a unit, which become the bool tags below.
  static const char* const descs[] = {"出口压力", "进口温度", "电机电流", "液位",
                                      "流量累计", "运行状态", "故障报警", "阀门开度"};
  static const char* const groups[] = {"泵站", "锅炉房", "空压站", "默认分组", "一号产线"};
  static const char* const units[] = {"MPa", "℃", "A", "m", "m³", "", "", "%"};
  std::vector<tt::TagDef> tags(count);
  for (std::size_t i = 0; i < count; ++i) {
    tt::TagDef& t = tags[i];
    const std::size_t k = i % 8;
    t.name = "L" + std::to_string(i % 9) + ".P" + std::to_string(1000 + i);
    t.desc = std::to_string(i % 40 + 1) + "号泵" + descs[k];
    t.group = groups[i % 5];
    t.kind = (i % 10 == 9) ? tt::TagKind::calc : tt::TagKind::io;
    t.data_type = (k == 5 || k == 6) ? tt::DataType::bool_ : tt::DataType::float_;
    t.unit = units[k];
    if (k < 5) {
      t.lo = 0.0;
      // The upper limit grows with the kind of quantity, from 1.6 at k = 0 to 8.0 at k = 4.
      // Positions 5 to 7 get no range, so the file also holds tags without these keys.
      t.hi = 1.6 * static_cast<double>(k + 1);
      t.decimals = 2;
    }
    if (k == 0) t.sp = 0.85;
    if (i % 6 == 0) t.scale = 0.1;
    t.channel_id = "gw" + std::to_string(i % 3);
    t.device = "PLC-" + std::to_string(i % 12);
    t.address = "4" + std::to_string(10000 + i);
    t.poll_interval_ms = (i % 4 == 0) ? 500 : 1000;
    // Calculated tags stand at 9, 19, 29 and so on, so a tag before them always exists and already
    // has its name. Tag 9 gets [L8.P1008]*2.
    if (t.kind == tt::TagKind::calc) t.expression = "[" + tags[i - 1].name + "]*2";
    if (k == 5) t.initial_value = quarn_core::screen::PointValue(false);
  }
  return tags;
}

// The tag file of `count` tags; 0: as many as fill about 2 MiB (some 5,000,
// since the pretty form takes about 400 bytes a tag).
const std::string& tag_file(std::size_t count) {
  static std::map<std::size_t, std::string> docs;
  // The text is stored under the count that was asked for, so 0 stays the key even though count is
  // replaced below. References into a std::map survive later insertions, so a returned text stays
  // valid when another size is added.
  auto& doc = docs[count];
  if (doc.empty()) {
    if (count == 0) {
      const std::size_t probe = 1000;
      // A sample of 1,000 tags gives the average size in whole bytes, and the limit is divided by
      // it: at 400 bytes a tag, 2,097,152 / 400 makes 5,242 tags.
      count = kBodyLimit / (rec::to_pretty(plant_tags(probe)).size() / probe);
    }
    doc = rec::to_pretty(plant_tags(count));
  }
  return doc;
}

void BM_TagFileFromText(benchmark::State& state) {
  const std::string& text = tag_file(static_cast<std::size_t>(state.range(0)));
  std::uint64_t allocs = 0;
  std::size_t tags = 0;
  for (auto _ : state) {
    const auto before = halvane_bench::allocation_count();
    auto r = rec::from_text<std::vector<tt::TagDef>>(text);
    allocs += halvane_bench::allocation_count() - before;
    if (!r) {
      state.SkipWithError("decode failed");
      // Leaving here also avoids the division below, where tags would still be 0 if the first
      // decode failed.
      return;
    }
    tags = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["tags"] = static_cast<double>(tags);
  // allocs is the sum over all iterations, so it is divided by iterations and tags together:
  // 30,000 allocations in 3 iterations of 5,000 tags are 2 per tag.
  state.counters["allocs_per_tag"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * tags);
  state.counters["file_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TagFileFromText)
    ->Arg(0)
    ->Arg(halvane_bench::sized(9000, 100))
    ->Unit(benchmark::kMillisecond);

// 10,000 tags as the tag list reply (compact) and as the tag file (pretty).
template <bool Pretty>
void BM_TagsWrite(benchmark::State& state) {
  const auto tags = plant_tags(kRecords);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = Pretty ? rec::to_pretty(tags) : rec::to_compact(tags);
    // Every iteration writes the same tags, so the length of the last text holds for all of them
    // and can be multiplied by the iteration count.
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// The given name replaces the template spelling in the results, so a filter can select either form
// without angle brackets.
BENCHMARK(BM_TagsWrite<false>)->Name("BM_TagsWriteCompact")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagsWrite<true>)->Name("BM_TagsWritePretty")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
