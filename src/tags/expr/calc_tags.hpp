#pragma once
// The formulas of a whole tag table: the consistency check of its calculated
// tags, and their evaluation in dependency order into the live values.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/tag_table/live_value.hpp"
#include "core/tag_table/tag_def.hpp"
#include "tags/expr/eval.hpp"
#include "tags/expr/expr.hpp"
#include "tags/expr/idents.hpp"

namespace quarn_tags::expr {

// Every problem of the calculated tags of `tags` (table order), empty when
// they are consistent: per tag its type, then its parse failure or one
// message per referenced name in byte order; then one message per cycle.
[[nodiscard]] std::vector<std::string> validate_calc_tags(
    const std::vector<quarn_core::tag_table::TagDef>& tags);

// One formula as evaluation needs it: its tree and the names it reads.
struct ParsedFormula {
  std::optional<Expr> expr;  // none: the formula did not parse
  IdentSet idents;
};

[[nodiscard]] std::shared_ptr<const ParsedFormula> parse_formula(std::string_view text);

// Parsed formulas kept by their text for a caller that evaluates the same
// table again and again (the collection, on every pass). Parsing is pure, so
// a kept tree is what parsing again would give. Safe on any thread.
class ParsedFormulas {
 public:
  [[nodiscard]] std::shared_ptr<const ParsedFormula> get(const std::string& text);

 private:
  static constexpr std::size_t kMaxKept = 50'000;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const ParsedFormula>> kept_;
};

// Evaluates every calculated tag of `tags` in dependency order and writes its
// record (source "calc", updated_at `time_text`) into `latest`, which also
// supplies the inputs. Tags on a cycle, and tags depending on one, keep their
// records. A table without calculated tags leaves `latest` alone. Formulas
// come from `kept` when given, else each is parsed for this call.
void evaluate_all_calc_tags(std::span<const quarn_core::tag_table::TagDef> tags,
                            quarn_core::tag_table::LiveValues& latest, std::string_view time_text,
                            ParsedFormulas* kept = nullptr);

// The calculated tags of one table made ready once for many evaluations:
// formulas parsed, the order evaluate_all_calc_tags follows fixed, and every
// name a calculated tag has or reads numbered. Evaluated over cells by
// number, it writes what evaluate_all_calc_tags writes over the same values
// by name. Borrows `tags`, which must outlive it; not copyable, since its
// number table views its own names.
class CalcProgram {
 public:
  CalcProgram() = default;
  explicit CalcProgram(std::span<const quarn_core::tag_table::TagDef> tags,
                       ParsedFormulas* kept = nullptr);
  CalcProgram(CalcProgram&&) noexcept = default;
  CalcProgram& operator=(CalcProgram&&) noexcept = default;
  CalcProgram(const CalcProgram&) = delete;
  CalcProgram& operator=(const CalcProgram&) = delete;

  // Number to name; the cells of an evaluation are as many.
  [[nodiscard]] const std::vector<std::string>& names() const noexcept { return names_; }
  [[nodiscard]] std::optional<std::uint32_t> number_of(std::string_view name) const;
  // The numbers of the calculated tags' names, each once, in name order.
  [[nodiscard]] const std::vector<std::uint32_t>& calc_numbers() const noexcept {
    return calc_numbers_;
  }
  [[nodiscard]] bool empty() const noexcept { return calc_numbers_.empty(); }

  // `cells` holds one entry per name, none where the name has no value; each
  // evaluated tag's record replaces its cell. `bindings` is scratch space.
  void evaluate(std::vector<std::optional<quarn_core::tag_table::LiveValue>>& cells,
                std::string_view time_text, Bindings& bindings) const;

 private:
  struct Step {
    const quarn_core::tag_table::TagDef* tag = nullptr;
    std::shared_ptr<const ParsedFormula> parsed;
    std::uint32_t out = 0;
    std::vector<std::uint32_t> inputs;  // one per name of parsed->idents, in its order
  };
  std::vector<std::string> names_;
  std::unordered_map<std::string_view, std::uint32_t> numbers_;  // views into names_
  std::vector<Step> steps_;
  std::vector<std::uint32_t> calc_numbers_;
};

// The depth-first cycle search of the check, with its state kept between
// starts. `graph` holds, per calculated tag whose formula parsed, its
// dependencies in byte order; `calc_names` are the names whose tag is
// calculated. Runs on an explicit stack, so a long chain of references cannot
// exhaust the thread's.
struct CycleSearch {
  struct Mark {
    bool done = false;
    std::size_t path_index = 0;  // while on the path: its position there
  };

  const std::unordered_map<std::string_view, std::vector<std::string_view>>& graph;
  const std::unordered_set<std::string_view>& calc_names;
  std::unordered_map<std::string_view, Mark> marks;
  std::vector<std::string_view> path;
};

// Searches from `start` (a calculated tag without a mark) and appends one
// "计算点存在循环引用：A → B → A" message per edge that closes a cycle.
void find_cycle(std::string_view start, CycleSearch& search, std::vector<std::string>& messages);

}  // namespace quarn_tags::expr
