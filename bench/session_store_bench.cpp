// The chat session store's two costly paths, each against a bare reference
// measured in the same run on the same file (`ratio` = measured / reference):
//   - a plan card status mark on a store of 10,000 messages, 2,000 of which
//     hold a card of the marked plan: the LIKE scan, the decoding and the
//     rewrite of every match, against a bare prepared UPDATE of the same
//     2,000 rows with the same new texts through the raw SQLite API;
//   - opening a session of 500 messages with tool steps and cards, which
//     decodes three columns per row, against a bare SELECT of the same rows
//     that reads the texts without decoding (`ratio`), and against the same
//     SELECT that also copies the text columns out and parses the three JSON
//     columns into trees (`vs_select_and_parse`): the decoding done plainly.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/store/stored_session_store.hpp"
#include "core/json/reader.hpp"
#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"

namespace {

namespace store = quarn_agent::store;
using store::PlanCardRecord;
using store::StoredSessionStore;
using store::ToolStepRecord;
using store::WidgetCardRecord;

const int kMessages = halvane_bench::sized(10'000, 500);
const int kWithCards = halvane_bench::sized(2'000, 100);
constexpr int kSessions = 20;
constexpr int kOpenedMessages = 500;

std::unique_ptr<StoredSessionStore> open_store(const std::filesystem::path& dir) {
  auto opened = StoredSessionStore::open(dir, quarn_core::system_clock());
  if (!opened) std::abort();
  return std::move(*opened);
}

PlanCardRecord card(std::string plan_id) {
  PlanCardRecord c;
  c.plan_id = std::move(plan_id);
  c.action = "save_screen";
  c.summary = "保存画面 line1：新增 3 个单元，修改 2 条连线";
  c.items = {"新增单元 泵 P-101", "新增单元 阀 V-12", "修改连线 L-3"};
  c.warnings = {"单元 P-101 未绑定状态点"};
  c.status = "pending";
  c.target_screen_id = "line1";
  return c;
}

std::vector<ToolStepRecord> steps() {
  return {{"call_1", "quarn_read_screen", "读取画面", true, "画面 line1：12 个单元"},
          {"call_2", "quarn_list_tags", "列出点位", true, "48 个点位"},
          {"call_3", "quarn_plan_change", "生成变更计划", true, "计划已生成"}};
}

sqlite3* raw_open(const std::filesystem::path& dir) {
  sqlite3* db = nullptr;
  const auto path = (dir / store::kSessionFileName).string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    std::abort();
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  return db;
}

void BM_MarkPlanCardStatus(benchmark::State& state) {
  halvane_bench::DataDir dir;
  auto s = open_store(dir.path());
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(s->create_session("会话").value().id);
  // Every fifth message is an assistant answer with a card of the marked plan
  // beside one of another plan.
  const std::vector<PlanCardRecord> cards = {card("plan-marked"), card("plan-other")};
  for (int i = 0; i < kMessages; ++i) {
    const bool with_cards = i % (kMessages / kWithCards) == 0;
    auto id = s->append_message(sessions[i % kSessions], with_cards ? "assistant" : "user",
                                "请把 1 号线的泵加到画面上，并绑定状态点", {},
                                with_cards ? cards : std::vector<PlanCardRecord>{}, {});
    if (!id) std::abort();
  }

  // The reference writes the same rows with the texts the mark writes, the
  // applied and the pending form by turns: SQLite skips a write that leaves
  // a row's bytes as they are, so an unchanged text would measure no write.
  const std::string pending_json = store::encode_column(cards);
  std::vector<PlanCardRecord> applied_cards = cards;
  applied_cards[0].status = "applied";
  applied_cards[0].result_text = "已应用";
  const std::string applied_json = store::encode_column(applied_cards);
  sqlite3* db = raw_open(dir.path());
  std::vector<std::int64_t> rows;
  {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM agent_messages WHERE plan_cards_json != '[]'", -1, &q,
                       nullptr);
    while (sqlite3_step(q) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(q, 0));
    sqlite3_finalize(q);
  }
  if (rows.size() != static_cast<std::size_t>(kWithCards)) std::abort();
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, "UPDATE agent_messages SET plan_cards_json = ?1 WHERE id = ?2", -1,
                     &update, nullptr);
  bool reference_applied = false;
  // An even number of runs leaves every card pending again.
  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        reference_applied = !reference_applied;
        const std::string& text = reference_applied ? applied_json : pending_json;
        for (const std::int64_t id : rows) {
          sqlite3_bind_text(update, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
          sqlite3_bind_int64(update, 2, id);
          if (sqlite3_step(update) != SQLITE_DONE) std::abort();
          sqlite3_reset(update);
        }
        return rows.size();
      },
      6);
  sqlite3_finalize(update);
  sqlite3_close(db);

  // Alternating statuses, so every call rewrites all 2,000 rows.
  bool applied = false;
  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    applied = !applied;
    auto marked = s->mark_plan_card_status("plan-marked", applied ? "applied" : "pending",
                                           applied ? "已应用" : "", std::nullopt);
    if (!marked) std::abort();
    return applied;
  });
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_MarkPlanCardStatus)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(halvane_bench::iterations(10));

void BM_GetSession(benchmark::State& state) {
  halvane_bench::DataDir dir;
  auto s = open_store(dir.path());
  const std::string session = s->create_session("长会话").value().id;
  const std::vector<WidgetCardRecord> widgets = {{"w-1", "1 号线趋势"}};
  for (int i = 0; i < kOpenedMessages; ++i) {
    auto id = s->append_message(session, "assistant", "已为 1 号线生成变更计划，请确认后应用。",
                                steps(), {card("plan-" + std::to_string(i))}, widgets);
    if (!id) std::abort();
  }

  sqlite3* db = raw_open(dir.path());
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, role, content, tool_steps_json, plan_cards_json, widgets_json, "
                     "created_at FROM agent_messages WHERE session_id = ?1 ORDER BY id ASC",
                     -1, &select, nullptr);
  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        sqlite3_bind_text(select, 1, session.data(), static_cast<int>(session.size()),
                          SQLITE_STATIC);
        std::size_t bytes = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
          bytes += static_cast<std::size_t>(sqlite3_column_int64(select, 0));
          for (int col = 1; col < 7; ++col) {
            benchmark::DoNotOptimize(sqlite3_column_text(select, col));
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, col));
          }
        }
        sqlite3_reset(select);
        return bytes;
      },
      20);
  // The same rows with their texts kept and their JSON columns parsed.
  const double parsed_ns = halvane_bench::fastest_ns(
      [&] {
        sqlite3_bind_text(select, 1, session.data(), static_cast<int>(session.size()),
                          SQLITE_STATIC);
        std::vector<std::string> texts;
        std::vector<quarn_core::json::Value> trees;
        texts.reserve(3 * kOpenedMessages);
        trees.reserve(3 * kOpenedMessages);
        while (sqlite3_step(select) == SQLITE_ROW) {
          for (const int col : {1, 2, 6})
            texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, col)),
                               static_cast<std::size_t>(sqlite3_column_bytes(select, col)));
          for (const int col : {3, 4, 5}) {
            const std::string_view text(
                reinterpret_cast<const char*>(sqlite3_column_text(select, col)),
                static_cast<std::size_t>(sqlite3_column_bytes(select, col)));
            auto tree = quarn_core::json::parse(text);
            if (!tree) std::abort();
            trees.push_back(std::move(*tree));
          }
        }
        sqlite3_reset(select);
        return trees.size() + texts.size();
      },
      20);
  sqlite3_finalize(select);
  sqlite3_close(db);

  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    auto detail = s->get_session(session);
    if (!detail || !*detail || (*detail)->messages.size() != kOpenedMessages) std::abort();
    return (*detail)->messages.back().plan_cards.size();
  });
  state.counters["best_ms"] = best_ns / 1e6;
  state.counters["reference_ms"] = reference_ns / 1e6;
  state.counters["ratio"] = best_ns / reference_ns;
  state.counters["select_and_parse_ms"] = parsed_ns / 1e6;
  state.counters["vs_select_and_parse"] = best_ns / parsed_ns;
}
BENCHMARK(BM_GetSession)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
