#include "tags/expr/calc_tags.hpp"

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
  const double scale = std::pow(10.0, d);
  return std::round(v * scale) / scale;
}

LiveValue record_of(const TagDef& tag, std::optional<PointValue> value, PointQuality quality,
                    std::string_view time_text) {
  return LiveValue{tag.name, std::move(value), quality, std::string(time_text),
                   std::string(kCalcSource)};
}

// `bindings` is scratch space, kept between tags so its table is reused.
LiveValue evaluate_one(const TagDef& tag, const ParsedFormula& parsed, const LiveValues& latest,
                       std::string_view time_text, Bindings& bindings) {
  if (!parsed.expr) return record_of(tag, std::nullopt, PointQuality::not_format, time_text);
  bindings.clear();
  PointQuality quality = PointQuality::good;
  for (const std::string& name : parsed.idents) {
    const auto it = latest.find(name);
    if (it == latest.end()) {
      quality = worst_of(quality, PointQuality::not_exist);
      continue;
    }
    const LiveValue& in = it->second;
    if (in.quality != PointQuality::good) {
      quality = worst_of(quality, in.quality);
      continue;
    }
    if (in.value) {
      if (const bool* b = in.value->if_bool()) {
        bindings.emplace(name, ExprValue::of_bool(*b));
        continue;
      }
      if (const double* n = in.value->if_number(); n && std::isfinite(*n)) {
        bindings.emplace(name, ExprValue::of_number(*n));
        continue;
      }
    }
    quality = worst_of(quality, PointQuality::not_inited);
  }
  if (quality != PointQuality::good) return record_of(tag, std::nullopt, quality, time_text);
  const auto result = eval(*parsed.expr, bindings);
  if (!result) return record_of(tag, std::nullopt, PointQuality::not_format, time_text);
  if (tag.data_type == DataType::bool_) {
    return record_of(tag, PointValue(result->truth()), PointQuality::good, time_text);
  }
  double v = result->as_number() * tag.scale + tag.offset;
  if (tag.decimals) v = round_to(v, *tag.decimals);
  if (!std::isfinite(v)) return record_of(tag, std::nullopt, PointQuality::not_format, time_text);
  if (tag.data_type == DataType::int_) v = std::round(v);
  return record_of(tag, PointValue(v), PointQuality::good, time_text);
}

}  // namespace

std::shared_ptr<const ParsedFormula> parse_formula(std::string_view text) {
  auto made = std::make_shared<ParsedFormula>();
  if (auto e = parse_expr(text)) {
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
  auto made = parse_formula(text);
  const std::lock_guard lock(mutex_);
  // Formulas edited over a long run would otherwise pile up.
  if (kept_.size() >= kMaxKept) kept_.clear();
  return kept_.try_emplace(text, std::move(made)).first->second;
}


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
    const auto it = search.graph.find(name);
    stack.push_back({&mark, it == search.graph.end() ? &kNoDependencies : &it->second});
  };
  descend(start);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.deps->size()) {
      search.path.pop_back();
      f.mark->done = true;
      stack.pop_back();
      continue;
    }
    const std::string_view dep = (*f.deps)[f.next++];
    if (!search.calc_names.contains(dep)) continue;
    const auto m = search.marks.find(dep);
    if (m == search.marks.end()) {
      descend(dep);
    } else if (!m->second.done) {
      messages.push_back(cycle_message(search.path, m->second.path_index, dep));
    }
  }
}

std::vector<std::string> validate_calc_tags(const std::vector<TagDef>& tags) {
  std::vector<std::string> messages;
  if (tags.empty()) return messages;
  std::unordered_map<std::string_view, const TagDef*> by_name;
  by_name.reserve(tags.size());
  for (const TagDef& t : tags) by_name.insert_or_assign(t.name, &t);

  std::unordered_map<std::string_view, std::vector<std::string_view>> graph;
  graph.reserve(tags.size());
  std::vector<IdentSet> idents;  // keeps the names the graph views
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
      continue;
    }
    IdentSet& names = idents.emplace_back();
    collect_idents(*e, names);
    std::vector<std::string_view> deps;
    for (const std::string& n : names) {
      if (n == t.name) {
        messages.push_back(fmt::format("计算点 '{}' 存在自循环引用", t.name));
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
  CycleSearch search{graph, calc_names, {}, {}};
  search.marks.reserve(calc_names.size());
  for (const TagDef& t : tags) {
    if (t.kind != TagKind::calc || search.marks.contains(t.name)) continue;
    find_cycle(t.name, search, messages);
  }
  return messages;
}

void evaluate_all_calc_tags(std::span<const TagDef> tags, LiveValues& latest,
                            std::string_view time_text, ParsedFormulas* kept) {
  std::vector<const TagDef*> calc;
  for (const TagDef& t : tags) {
    if (t.kind == TagKind::calc) calc.push_back(&t);
  }
  if (calc.empty()) return;

  std::vector<std::shared_ptr<const ParsedFormula>> parsed(calc.size());
  // A name held by several calculated tags counts as the last of them.
  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(calc.size());
  for (std::size_t i = 0; i < calc.size(); ++i) {
    index_of.insert_or_assign(calc[i]->name, i);
    parsed[i] = kept ? kept->get(calc[i]->expression) : parse_formula(calc[i]->expression);
  }

  // Kahn's algorithm: a tag waits for each other calculated tag it names.
  std::vector<std::size_t> pending(calc.size(), 0);
  std::vector<std::vector<std::size_t>> dependents(calc.size());
  for (std::size_t i = 0; i < calc.size(); ++i) {
    if (!parsed[i]->expr) continue;
    for (const std::string& n : parsed[i]->idents) {
      if (n == calc[i]->name) continue;
      const auto it = index_of.find(n);
      if (it == index_of.end()) continue;
      ++pending[i];
      dependents[it->second].push_back(i);
    }
  }
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < calc.size(); ++i) {
    if (pending[i] == 0) queue.push_back(i);
  }
  Bindings bindings;
  while (!queue.empty()) {
    const std::size_t i = queue.front();
    queue.pop_front();
    LiveValue rec = evaluate_one(*calc[i], *parsed[i], latest, time_text, bindings);
    std::string key = rec.name;
    latest.insert_or_assign(std::move(key), std::move(rec));
    // Only the tag a name stands for releases the tags that wait for it.
    if (index_of.find(calc[i]->name)->second != i) continue;
    for (const std::size_t d : dependents[i]) {
      if (--pending[d] == 0) queue.push_back(d);
    }
  }
}

}  // namespace quarn_tags::expr
