/*
 * Checks the calculated tags of a table and computes their values so that a formula runs after the
 * other calculated tags it reads. The check builds a graph of names and hands it to find_cycle,
 * apart from evaluation. For evaluation, calc_order parses the formulas and sorts them, and
 * evaluate_one turns one formula and an input lookup into a record. evaluate_all_calc_tags finds
 * inputs by name in the live values, while CalcProgram keeps the sorted plan and finds them by
 * number in cells. Each record is stored before the next formula runs, which is what makes the
 * order matter.
 */
#include "tags/expr/calc_tags.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "tags/expr/eval.hpp"
#include "tags/expr/idents.hpp"
#include "tags/expr/parser.hpp"

namespace quarn_tags::expr {

namespace {

using quarn_core::screen::PointQuality;
using quarn_core::screen::PointValue;
using quarn_core::screen::worst_of;
using quarn_core::tag_table::DataType;
using quarn_core::tag_table::LiveValue;
using quarn_core::tag_table::LiveValues;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;

constexpr std::string_view kCalcSource = "calc";

// The part of `path` before `from` only leads to the cycle and is left out: path X, A, B with
// `from` 1 and closing name A gives "A → B → A".
std::string cycle_message(const std::vector<std::string_view>& path, std::size_t from,
                          std::string_view closing) {
  std::string text = "计算点存在循环引用：";
  for (std::size_t i = from; i < path.size(); ++i) {
    text += path[i];
    text += " → ";
  }
  text += closing;
  return text;
}

// Rounds half away from zero to `d` decimals.
double round_to(double v, unsigned d) {
  // With one decimal, 1.25 becomes 12.5, rounds to 13 and gives 1.3. A product too large for a
  // double becomes infinite and stays so, which evaluate_one catches after the call.
  const double scale = std::pow(10.0, d);
  return std::round(v * scale) / scale;
}

LiveValue record_of(const TagDef& tag, std::optional<PointValue> value, PointQuality quality,
                    std::string_view time_text) {
  return LiveValue{tag.name, std::move(value), quality, std::string(time_text),
                   std::string(kCalcSource)};
}

// `bindings` is scratch space, kept between tags so its table is reused.
// `find(k, name)` gives the value of the k-th name the formula reads, or null.
template <class Find>
LiveValue evaluate_one(const TagDef& tag, const ParsedFormula& parsed, const Find& find,
                       std::string_view time_text, Bindings& bindings) {
  if (!parsed.expr) return record_of(tag, std::nullopt, PointQuality::not_format, time_text);
  // The scratch is not cleared: every name the formula reads is bound below
  // before it is evaluated, so what earlier formulas left is never read, and
  // their entries are reused instead of made again.
  const auto bind = [&bindings](const std::string& name, ExprValue value) {
    if (const auto it = bindings.find(name); it != bindings.end())
      it->second = value;
    else
      bindings.emplace(name, value);
  };
  PointQuality quality = PointQuality::good;
  std::size_t k = 0;
  // The loop goes on after a bad input, so the record carries the worst quality among all the
  // inputs and not the first one met.
  for (const std::string& name : parsed.idents) {
    // `k` has to advance for skipped names too, because CalcProgram finds its inputs by position
    // alone.
    const LiveValue* found = find(k++, name);
    if (found == nullptr) {
      quality = worst_of(quality, PointQuality::not_exist);
      continue;
    }
    const LiveValue& in = *found;
    if (in.quality != PointQuality::good) {
      quality = worst_of(quality, in.quality);
      continue;
    }
    if (in.value) {
      if (const bool* b = in.value->if_bool()) {
        bind(name, ExprValue::of_bool(*b));
        continue;
      }
      // A NaN or infinite number is not bound; like a missing value, it counts as not_inited
      // below.
      if (const double* n = in.value->if_number(); n && std::isfinite(*n)) {
        bind(name, ExprValue::of_number(*n));
        continue;
      }
    }
    quality = worst_of(quality, PointQuality::not_inited);
  }
  // Past this point every name the formula reads has been bound in this call, which is what allows
  // the scratch table to stay uncleared.
  if (quality != PointQuality::good) return record_of(tag, std::nullopt, quality, time_text);
  const auto result = eval(*parsed.expr, bindings);
  if (!result) return record_of(tag, std::nullopt, PointQuality::not_format, time_text);
  // A bool tag takes the truth of the result; scale, offset and decimals do not apply to it.
  if (tag.data_type == DataType::bool_) {
    return record_of(tag, PointValue(result->truth()), PointQuality::good, time_text);
  }
  // The order is scale, offset, decimals, then whole number for an int tag. A result of 12.34 with
  // scale 2, offset 1 and one decimal gives 25.68, then 25.7, and 26 if the tag is an int.
  double v = result->as_number() * tag.scale + tag.offset;
  if (tag.decimals) v = round_to(v, *tag.decimals);
  // Tested after the decimals, since both the scaling and the rounding can overflow.
  if (!std::isfinite(v)) return record_of(tag, std::nullopt, PointQuality::not_format, time_text);
  if (tag.data_type == DataType::int_) v = std::round(v);
  return record_of(tag, PointValue(v), PointQuality::good, time_text);
}

}  // namespace

// Does not return null: a formula that fails to parse gives an object without a tree and without
// names, so callers test `expr`.
std::shared_ptr<const ParsedFormula> parse_formula(std::string_view text) {
  auto made = std::make_shared<ParsedFormula>();
  if (auto e = parse_expr(text)) {
    // The names are collected before the tree is moved out of `e`.
    collect_idents(*e, made->idents);
    made->expr = std::move(*e);
  }
  return made;
}

std::shared_ptr<const ParsedFormula> ParsedFormulas::get(const std::string& text) {
  {
    const std::lock_guard lock(mutex_);
    const auto it = kept_.find(text);
    if (it != kept_.end()) return it->second;
  }
  // Parsed without the lock, so a long formula does not hold up other threads. Two threads may
  // therefore parse the same text at once; try_emplace keeps the entry that came first and hands
  // it to both.
  auto made = parse_formula(text);
  const std::lock_guard lock(mutex_);
  // Formulas edited over a long run would otherwise pile up.
  if (kept_.size() >= kMaxKept) kept_.clear();
  // Clearing the table does not invalidate formulas already handed out, as their holders share
  // ownership.
  return kept_.try_emplace(text, std::move(made)).first->second;
}


// A name without a mark is unvisited, a mark with `done` unset is on the current path, and a done
// one has been fully explored. `stack` and `search.path` grow and shrink together, so the path is
// empty again on return and the next start can reuse the search.
void find_cycle(std::string_view start, CycleSearch& search, std::vector<std::string>& messages) {
  static const std::vector<std::string_view> kNoDependencies;
  struct Frame {
    CycleSearch::Mark* mark;  // the map's elements stay put while it grows
    const std::vector<std::string_view>* deps;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto descend = [&](std::string_view name) {
    CycleSearch::Mark& mark = search.marks[name];
    mark = CycleSearch::Mark{false, search.path.size()};
    search.path.push_back(name);
    // A calculated tag whose formula did not parse has no graph entry and is treated as having no
    // dependencies.
    const auto it = search.graph.find(name);
    stack.push_back({&mark, it == search.graph.end() ? &kNoDependencies : &it->second});
  };
  descend(start);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.deps->size()) {
      search.path.pop_back();
      // The mark is set before the pop, because `f` refers to the frame that the pop destroys.
      f.mark->done = true;
      stack.pop_back();
      continue;
    }
    // The position advances before descending, since the push in `descend` may move the frames and
    // leave `f` dangling. The loop fetches the top frame anew on each turn.
    const std::string_view dep = (*f.deps)[f.next++];
    // Tags that are not calculated read nothing, so they cannot be part of a cycle.
    if (!search.calc_names.contains(dep)) continue;
    const auto m = search.marks.find(dep);
    if (m == search.marks.end()) {
      descend(dep);
    } else if (!m->second.done) {
      // The name is still on the path, so this edge closes a cycle that begins at its path index.
      // When A reads B and B reads A, the path is A, B and the index of A is 0.
      messages.push_back(cycle_message(search.path, m->second.path_index, dep));
    }
  }
}

std::vector<std::string> validate_calc_tags(const std::vector<TagDef>& tags) {
  std::vector<std::string> messages;
  if (tags.empty()) return messages;
  std::unordered_map<std::string_view, const TagDef*> by_name;
  by_name.reserve(tags.size());
  // When a name occurs more than once, the last tag holding it is the one that references are
  // checked against.
  for (const TagDef& t : tags) by_name.insert_or_assign(t.name, &t);

  std::unordered_map<std::string_view, std::vector<std::string_view>> graph;
  graph.reserve(tags.size());
  std::vector<IdentSet> idents;  // keeps the names the graph views
  // At most one set is added per tag, so with this reservation the sets do not move while the
  // graph holds views of their strings.
  idents.reserve(tags.size());
  for (const TagDef& t : tags) {
    if (t.kind != TagKind::calc) continue;
    if (t.data_type == DataType::string) {
      messages.push_back(
          fmt::format("计算点 '{}' 的数据类型不能为 string（仅支持 float/int/bool）", t.name));
    }
    auto e = parse_expr(t.expression);
    if (!e) {
      messages.push_back(fmt::format("计算点 '{}' 公式解析失败：{}", t.name, e.error().message()));
      // The tag gets no graph entry but its name may still be in `calc_names`, so the search can
      // reach it and stop there.
      continue;
    }
    IdentSet& names = idents.emplace_back();
    collect_idents(*e, names);
    std::vector<std::string_view> deps;
    for (const std::string& n : names) {
      if (n == t.name) {
        messages.push_back(fmt::format("计算点 '{}' 存在自循环引用", t.name));
        // Left out of the dependencies, so the cycle search does not report the same
        // self-reference a second time.
        continue;
      }
      const auto it = by_name.find(n);
      if (it == by_name.end()) {
        messages.push_back(fmt::format("计算点 '{}' 引用了不存在的变量 '{}'", t.name, n));
      } else if (it->second->data_type == DataType::string) {
        messages.push_back(
            fmt::format("计算点 '{}' 引用的变量 '{}' 类型为 string，无法参与公式运算", t.name, n));
      } else {
        deps.push_back(n);
      }
    }
    graph.insert_or_assign(std::string_view(t.name), std::move(deps));
  }

  std::unordered_set<std::string_view> calc_names;
  calc_names.reserve(graph.size());
  for (const auto& [name, tag] : by_name) {
    if (tag->kind == TagKind::calc) calc_names.insert(name);
  }
  // The search holds references to `graph` and `calc_names`, so both must outlive it and stay
  // unchanged while it runs.
  CycleSearch search{graph, calc_names, {}, {}};
  search.marks.reserve(calc_names.size());
  for (const TagDef& t : tags) {
    // Marks last across starts, so a tag already reached from an earlier one is not searched again
    // and its cycles are not reported twice.
    if (t.kind != TagKind::calc || search.marks.contains(t.name)) continue;
    find_cycle(t.name, search, messages);
  }
  return messages;
}

namespace {

// The calculated tags of a table with their formulas, and the order in which
// they are evaluated: Kahn's algorithm, a tag waiting for each other
// calculated tag it names. Tags on a cycle, and those depending on one, are
// not in the order.
struct CalcOrder {
  std::vector<const TagDef*> calc;
  std::vector<std::shared_ptr<const ParsedFormula>> parsed;
  std::vector<std::size_t> order;
};

// `pending` counts the calculated tags a formula still waits for, and `dependents` lists who waits
// for each. If B reads A and A reads only plain tags, the counts are 0 for A and 1 for B; A is
// queued first, and taking it brings B to 0. On a cycle no count reaches 0. The result points into
// `tags`, which must outlive it.
CalcOrder calc_order(std::span<const TagDef> tags, ParsedFormulas* kept) {
  CalcOrder out;
  std::vector<const TagDef*>& calc = out.calc;
  for (const TagDef& t : tags) {
    if (t.kind == TagKind::calc) calc.push_back(&t);
  }
  if (calc.empty()) return out;

  std::vector<std::shared_ptr<const ParsedFormula>>& parsed = out.parsed;
  parsed.resize(calc.size());
  // A name held by several calculated tags counts as the last of them.
  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(calc.size());
  for (std::size_t i = 0; i < calc.size(); ++i) {
    index_of.insert_or_assign(calc[i]->name, i);
    parsed[i] = kept ? kept->get(calc[i]->expression) : parse_formula(calc[i]->expression);
  }

  std::vector<std::size_t> pending(calc.size(), 0);
  std::vector<std::vector<std::size_t>> dependents(calc.size());
  for (std::size_t i = 0; i < calc.size(); ++i) {
    // A formula that did not parse waits for nothing, so it stays in the order and its tag still
    // gets a not_format record.
    if (!parsed[i]->expr) continue;
    for (const std::string& n : parsed[i]->idents) {
      // A tag does not wait for itself, or it would never be released. It is evaluated with the
      // record its name held before.
      if (n == calc[i]->name) continue;
      const auto it = index_of.find(n);
      // Names that are not calculated are not waited for; their values are read as they stand.
      if (it == index_of.end()) continue;
      ++pending[i];
      dependents[it->second].push_back(i);
    }
  }
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < calc.size(); ++i) {
    if (pending[i] == 0) queue.push_back(i);
  }
  out.order.reserve(calc.size());
  while (!queue.empty()) {
    const std::size_t i = queue.front();
    queue.pop_front();
    out.order.push_back(i);
    // Only the tag a name stands for releases the tags that wait for it.
    if (index_of.find(calc[i]->name)->second != i) continue;
    for (const std::size_t d : dependents[i]) {
      if (--pending[d] == 0) queue.push_back(d);
    }
  }
  return out;
}

}  // namespace

void evaluate_all_calc_tags(std::span<const TagDef> tags, LiveValues& latest,
                            std::string_view time_text, ParsedFormulas* kept) {
  const CalcOrder plan = calc_order(tags, kept);
  Bindings bindings;
  const auto find = [&latest](std::size_t, const std::string& name) -> const LiveValue* {
    const auto it = latest.find(name);
    return it == latest.end() ? nullptr : &it->second;
  };
  for (const std::size_t i : plan.order) {
    LiveValue rec = evaluate_one(*plan.calc[i], *plan.parsed[i], find, time_text, bindings);
    // The key is copied first, because the record it comes from is moved in the same call.
    std::string key = rec.name;
    latest.insert_or_assign(std::move(key), std::move(rec));
  }
}

// Numbers are given in order of first appearance: a first tag P whose formula reads A and then B
// gives P 0, A 1 and B 2. The local table views strings of the tags and of the parsed formulas,
// both alive until the constructor ends; the lasting table views `names_` instead.
CalcProgram::CalcProgram(std::span<const TagDef> tags, ParsedFormulas* kept) {
  CalcOrder plan = calc_order(tags, kept);
  // Every name first, so that the views of the number table stay put.
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  std::vector<std::string_view> order;
  const auto note = [&](std::string_view name) {
    if (numbers.try_emplace(name, static_cast<std::uint32_t>(order.size())).second)
      order.push_back(name);
  };
  for (std::size_t i = 0; i < plan.calc.size(); ++i) {
    note(plan.calc[i]->name);
    for (const std::string& n : plan.parsed[i]->idents) note(n);
  }
  names_.assign(order.begin(), order.end());
  numbers_.reserve(names_.size());
  for (std::uint32_t n = 0; n < names_.size(); ++n) numbers_.emplace(names_[n], n);
  steps_.reserve(plan.order.size());
  for (const std::size_t i : plan.order) {
    // Calculated tags sharing a name share its number, and so write the same cell.
    Step step{plan.calc[i], plan.parsed[i], numbers_.at(plan.calc[i]->name), {}};
    step.inputs.reserve(step.parsed->idents.size());
    // The inputs follow the order of the formula's names, which matches the counter evaluate_one
    // passes to its lookup. `at` finds each name, since all were numbered above.
    for (const std::string& n : step.parsed->idents) step.inputs.push_back(numbers_.at(n));
    steps_.push_back(std::move(step));
  }
  for (const TagDef* t : plan.calc) calc_numbers_.push_back(numbers_.at(t->name));
  // Tags of the same name add the same number more than once. Different numbers have different
  // names, so sorting by name puts the equal ones side by side, as std::unique needs.
  std::sort(calc_numbers_.begin(), calc_numbers_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return names_[a] < names_[b]; });
  calc_numbers_.erase(std::unique(calc_numbers_.begin(), calc_numbers_.end()),
                      calc_numbers_.end());
}

// Gives nothing for a name that no calculated tag has or reads.
std::optional<std::uint32_t> CalcProgram::number_of(std::string_view name) const {
  const auto it = numbers_.find(name);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

// `cells` must have as many entries as names(), since the indexing is unchecked. The program
// itself is not modified; what changes is the caller's cells and scratch table.
void CalcProgram::evaluate(std::vector<std::optional<LiveValue>>& cells,
                           std::string_view time_text, Bindings& bindings) const {
  for (const Step& step : steps_) {
    const auto find = [&](std::size_t k, const std::string&) -> const LiveValue* {
      const auto& cell = cells[step.inputs[k]];
      return cell ? &*cell : nullptr;
    };
    // The record is complete before it replaces the cell, so a formula that reads its own name
    // sees the old content, while later steps see the new.
    cells[step.out] = evaluate_one(*step.tag, *step.parsed, find, time_text, bindings);
  }
}

}  // namespace quarn_tags::expr
