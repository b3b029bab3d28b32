/*
 * Builds the drawing rules as one Markdown text from fixed sections. modules_from turns a loosely
 * shaped JSON argument into clean names, and guidelines checks those names and joins the sections
 * they call for: the general and colour rules first, then shared rules for SVG or web parts, then
 * one section per module. The names come from kModules, which the error messages list as well. The
 * texts also describe limits, classes and variables that drawing_checks.cpp enforces and
 * page_template.cpp defines, so a change in one place has to be carried to the others.
 */
#include "agent/widget/guidelines.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/text/unicode_case.hpp"
#include "core/text/white_space.hpp"

namespace quarn_agent::widget {

namespace json = quarn_core::json;

namespace {

// Each section ends with a blank line, so guidelines can append them without a separator and the
// next heading still starts a new block. The bans listed here mirror what validate refuses:
// document tags, forms, fixed positioning, browser storage and outside loading. The variables in
// the table must exist in kVariables of page_template.cpp.
constexpr std::string_view kGeneral = R"MD(# 画图通则

图直接嵌在 AI 助手的回答里（用户可以一键放大或导出 PNG），内容宽 680，跟随控制台的浅色或深色主题。
- 讲解、引言和总结写在回复里；widget_code 只放图本身。
- 扁平、朴素、紧凑：不用渐变、阴影、模糊和发光；最外层容器背景透明；只画要点。
- 字号不小于 11px；字重只用 400 和 500（不用 600、700）；不用 emoji，图标用 SVG path。
- 只交片段：不写 <!DOCTYPE>、<html>、<head>、<body>；不用 <form>、position: fixed、localStorage、sessionStorage。
- 完全离线：不加外链 <script src>、<link>、fetch、外部图片和字体（都会被拦下）；图片只用 data: 地址；`Chart`（Chart.js 4）已是全局变量。
- 不写 HTML 或 CSS 注释；<style> 不超过 15 行，优先用行内 style；HTML 的顺序：一小段 <style>、内容、最后是 <script>。
- 无障碍：SVG 根节点写 role="img"，第一个子元素是 <title>；HTML 片段以一句话总结的 <h2 class="sr-only"> 开头。
- 复杂度上限：一张图最多两个色系；一行最多 4 个框；框里的副标题最多 8 个字。

HTML 和 SVG 里都能用的 CSS 变量（自动跟随浅色和深色）：

| 用途 | 变量 |
|---|---|
| 背景 | `--color-background-primary`（卡片）、`--color-background-secondary`（浅色区域、指标块）、`--color-background-tertiary`（窗口背景）、`--color-background-info`、`--color-background-success`、`--color-background-warning`、`--color-background-danger` |
| 文字 | `--color-text-primary`、`--color-text-secondary`、`--color-text-tertiary`、`--color-text-info`、`--color-text-success`、`--color-text-warning`、`--color-text-danger` |
| 边框 | `--color-border-tertiary`（默认）、`--color-border-secondary`（强调）、`--color-border-primary`、`--color-border-info`、`--color-border-success`、`--color-border-warning`、`--color-border-danger` |
| 其他 | `--color-accent`（主题蓝）、`--font-sans`、`--font-mono`、`--border-radius-md`（8px）、`--border-radius-lg`（12px） |

)MD";

// The class names must match kFamilies in page_template.cpp; a name without rules there would
// leave a shape without its family colours.
constexpr std::string_view kColours = R"MD(# 色系

九个色系类：`c-purple`、`c-teal`、`c-coral`、`c-pink`、`c-gray`、`c-blue`、`c-green`、`c-amber`、`c-red`。写在 SVG 的 <g> 上，或写在 rect、circle、ellipse、polygon 上；里面的填充、描边以及 `th`、`t`、`ts` 类文字的颜色在浅色和深色下自动跟随。
- 颜色要有含义：同一类东西用同一个色系。
- 暖色（coral、amber、red）表示热、运行中或故障；冷色（blue、teal）表示冷、静止或正常；中性的框用 `c-gray` 或 `box`。
- Chart.js 的画布读不到 CSS 变量，从这九个十六进制颜色里选：#378ADD 蓝、#1D9E75 青、#D85A30 珊瑚、#BA7517 琥珀、#7F77DD 紫、#639922 绿、#D4537E 粉、#888780 灰、#E24B4A 红。

)MD";

// The 680 here is literal text and has to follow kDrawingWidth, which validate compares with the
// viewBox. The marker's id must stay "arrow", because the style sheet's arr class points its
// marker-end at that id. By the width rule, a four-character Chinese title at 14px with a
// four-character subtitle at 12px needs max(56, 48) + 24 = 80.
constexpr std::string_view kSvg = R"MD(# SVG 规矩

- 根元素永远是 svg：viewBox="0 0 680 H"、width="100%"、role="img"、xmlns="http://www.w3.org/2000/svg"；680 不变，所有坐标都按它算；H = 最低元素的下边 + 20，要算出来，不要猜。
- 安全区：x 从 40 到 640，y 从 40 到 H-40；背景透明；一张图只有一个 <svg>。
- 文字不旋转；框和连线描边 0.5px；连线的 path 和 polyline 写 fill="none"；框里的文字用 dominant-baseline="central" 和 text-anchor="middle"。
- 现成的类：`t` 14px 正文，`ts` 12px 次要文字，`th` 14px 字重 500 的标题，`box` 中性框（浅填充、细边框），`node` 可点击的组（悬停变淡），`arr` 箭头线（1.5px，箭头要用下面的 marker），`leader` 0.5px 浅色虚线引线，`c-` 加色系名用来上色。
- 有箭头的图在 <defs> 里放这个 marker（箭头颜色直接写死，不用 context-stroke）：
  <marker id="arrow" viewBox="0 0 10 10" refX="8" refY="5" markerWidth="6" markerHeight="6" orient="auto-start-reverse"><path d="M2 1L8 5L2 9" fill="none" stroke="#888780" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></marker>
- 文字宽度：14px 下一个汉字约 14px，12px 下约 12px；拉丁字母和数字约一半。框宽 = max(标题宽, 副标题宽) + 24。

)MD";

constexpr std::string_view kWebParts = R"MD(# 网页部件

- 和宿主窗口融为一体：扁平、白底、细边框、多留白；除了焦点框不用阴影。
- 边框一律 `0.5px solid var(--color-border-tertiary)`（强调用 `--color-border-secondary`）；圆角 `var(--border-radius-md)`，卡片用 `var(--border-radius-lg)`。
- 卡片：背景 `var(--color-background-primary)`，0.5px 边框，`--border-radius-lg` 圆角，内边距 1rem 1.25rem。
- 按钮、输入框、下拉框、文本框和滑块都已有样式：直接写裸标签。
- 显示的数字一律取整（Math.round()、.toFixed(n)、Intl.NumberFormat('zh-CN')）。
- 指标块：背景 `var(--color-background-secondary)`，无边框，`--border-radius-md` 圆角，内边距 1rem；上面是 13px 次要文字的名称，下面是 24px 字重 500 的数字；一行 2 到 4 个，间距 12px。
- 网格用 `repeat(auto-fit, minmax(160px, 1fr))` 或 `minmax(0, 1fr)`，不要溢出；表格写在回复的 Markdown 里，不要画。

)MD";

// The MD delimiter is needed: the sample line holds a closing bracket followed by a quote, which
// would end a plain raw string. The sample obeys the rules above it: the box starts at y 40 and is
// 56 high, so the arrow starts at 96 and ends 60 further down at 156, and the text sits at x 340,
// the middle of 240 and 440.
constexpr std::string_view kDiagram = R"MD(# 示意图

先选类型：步骤、流程、原因和决策画流程图；包含关系和架构画结构图；讲原理画示意插画；循环（事件循环、生命周期）画网页分步器，“下一步”一次显示一个阶段，不画圆环。
- 流程图：框与框之间至少 60px，框内留 24px，文字离框边至少 12px；只有一个流向；每张图 4 到 5 个框；同一类框高度一致：一行字 44px，两行字 56px。示例：
  <g class="node c-blue"><rect x="240" y="40" width="200" height="56" rx="8" stroke-width="0.5"/><text class="th" x="340" y="60" text-anchor="middle" dominant-baseline="central">采集网关</text><text class="ts" x="340" y="80" text-anchor="middle" dominant-baseline="central">每秒轮询</text></g>
  <line class="arr" x1="340" y1="96" x2="340" y2="156" marker-end="url(#arrow)"/>
- 结构图：最外层大圆角框 rx 20 到 24，背景最浅；里面的块 rx 8 到 12，深一档；每层至少 20px 内边距；最多 2 到 3 层。
- 示意插画：真实物体画简化剖面；抽象概念自己设计空间比喻；颜色表示强度而不是类别；标注放在物体外面，用 `leader` 线连过去；最多一个 <linearGradient>（只用于连续的物理量）；CSS @keyframes 只能改 transform 和 opacity，一个周期不超过 2 秒，写在 @media (prefers-reduced-motion: no-preference) 里。

)MD";

// By the height rule for horizontal bars, five bars need a wrapper of 5 × 40 + 80 = 280px.
constexpr std::string_view kChart = R"MD(# 图表（Chart.js 4）

`Chart` 已内置，不要写 <script src>。示例：
<div style="position: relative; width: 100%; height: 300px;"><canvas id="oee7d" role="img" aria-label="近7日各产线 OEE 柱状图">近7日各产线 OEE 对比。</canvas></div>
<script>new Chart(document.getElementById('oee7d'), { type: 'bar', data: { labels: ['一线', '二线', '三线'], datasets: [{ data: [82, 76, 88], backgroundColor: '#378ADD' }] }, options: { responsive: true, maintainAspectRatio: false, plugins: { legend: { display: false } } } });</script>
- 每个 canvas 都写 role="img"、说清内容的 aria-label 和后备文字；高度只写在外层 div 上，不写在 canvas 上。
- 横向柱状图外层高度 = 柱数 × 40 + 80。
- 颜色从色系里的十六进制列表选；文字和网格颜色已预设。
- 不要只靠颜色区分系列（用虚线、点样式或直接标注）；关掉内置图例，写一行 HTML 图例（10×10 色块、名称和数值）。
- canvas 的 id 不重复；散点图和气泡图的坐标轴比数据宽 10%；不超过 12 个类别时用 `ticks: { autoSkip: false, maxRotation: 45 }`。
- 负数金额写成 -5 万，不写 $-5M。

)MD";

constexpr std::string_view kInteractive = R"MD(# 交互部件

- 控件是网页元素（滑块、按钮、标签页、实时数值）；只有拖动能看出变化时才值得做；讲解留在回复里。
- 筛选、排序、切换和计算都在脚本里完成；不做向助手提问的按钮，不用 `sendPrompt`。
- 分步器用 ● ○ ○ 标出当前位置，最后一步的“下一步”回到第一步；没有脚本时所有步骤从上到下全部可见。
- 脚本放最后，用原生 DOM，不用框架，事件用 `addEventListener`，不用 <form>。

)MD";

// The 2px border allowed here is an exception to the 0.5px rule in kWebParts, which guidelines
// puts ahead of this section.
constexpr std::string_view kMockup = R"MD(# 界面原型

- 单个东西（手机屏、聊天窗、对话框）居中放在背景为 `var(--color-background-secondary)` 的区域里，手机宽 320 到 375。
- 整页（管理后台、设置页）铺满宽度，不加外框。
- 用真实的中文内容（姓名、数字、时间），不用占位符。
- 对比方案用一行卡片 `repeat(auto-fit, minmax(160px, 1fr))`；推荐的那张用 `border: 2px solid var(--color-border-info)`（唯一允许的 2px 边框），加一个背景 `var(--color-background-info)`、颜色 `var(--color-text-info)`、12px 文字的角标。
- 一条记录（联系人、订单）放进卡片，配 44px 的圆形头像，用 info 背景和文字颜色。

)MD";

// The first rule refers back to the SVG rules above it, so "art" must keep loading kSvg before
// this text.
constexpr std::string_view kArt = R"MD(# 插画

- 用 SVG，规矩同上（viewBox、安全区），但风格自由：把画布画满。
- 大胆用色，可以混用色系；允许写自己的 <style>，用 prefers-color-scheme: dark 做深色版本。
- 层叠的不透明形状；有机形状用 <path> 曲线、<ellipse> 和 <circle>。
- 纹理用重复的线、点和排线，不用位图效果；放射对称用 <g transform="rotate()">。

)MD";

// The last return serves "interactive" but would also take any unknown name, so guidelines checks
// the names first. A module added to kModules without a branch here would silently get the
// interactive text.
std::string_view section_of(std::string_view module) {
  if (module == "diagram") return kDiagram;
  if (module == "art") return kArt;
  if (module == "mockup") return kMockup;
  if (module == "chart") return kChart;
  return kInteractive;
}

// Gives "diagram、art、mockup、chart、interactive" for the messages, so they follow kModules by
// themselves.
std::string module_list() {
  std::string out;
  for (const std::string_view m : kModules) {
    if (!out.empty()) out += "、";
    out += m;
  }
  return out;
}

bool is_module(std::string_view name) {
  return std::find(std::begin(kModules), std::end(kModules), name) != std::end(kModules);
}

bool names_any(const std::vector<std::string>& modules, std::initializer_list<std::string_view> of) {
  return std::any_of(modules.begin(), modules.end(), [&](const std::string& m) {
    return std::find(of.begin(), of.end(), m) != of.end();
  });
}

// Splits at white space, "," and the full-width "，".
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  std::size_t i = 0;
  // The scan goes byte by byte. In UTF-8 the bytes of a multi-byte character are never ASCII
  // values, so a Chinese name cannot be cut at one of the single-byte separators.
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ',') {
      // Pushed even when empty: "chart, art" gives "chart", "" and "art", and modules_from drops
      // the empty one.
      out.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is cleared before the next name is
      // collected.
      piece.clear();
      ++i;
    } else if (text.substr(i).starts_with("，")) {
      out.push_back(std::move(piece));
      piece.clear();
      // The full-width comma takes several bytes; stepping by one would leave its tail in the next
      // name.
      i += std::string_view("，").size();
    } else {
      piece.push_back(c);
      ++i;
    }
  }
  out.push_back(std::move(piece));
  return out;
}

// Returns names as written, with blanks, capitals and repeats still in them; modules_from does the
// cleaning.
std::vector<std::string> raw_names(const json::Value& value) {
  std::vector<std::string> raw;
  if (value.is_string()) {
    const std::string_view text = quarn_core::text::trim(value.as_string());
    if (auto parsed = json::parse(text); parsed && parsed->is_array()) {
      const json::Array& items = parsed->as_array();
      // One item that is no string sends the whole text to split_names. The text ["chart", 1] then
      // yields pieces such as ["chart" with its bracket and quotes, which guidelines reports as
      // unknown. An empty array passes this test and gives no names.
      if (std::all_of(items.begin(), items.end(), [](const json::Value& v) { return v.is_string(); })) {
        for (const json::Value& v : items) raw.push_back(v.as_string());
        return raw;
      }
    }
    return split_names(text);
  }
  if (const json::Array* items = value.if_array()) {
    for (const json::Value& v : *items) {
      // In a real array, items that are no strings are skipped and the rest still count.
      if (v.is_string()) raw.push_back(v.as_string());
    }
  }
  return raw;
}

}  // namespace

std::vector<std::string> modules_from(const json::Value& value) {
  std::vector<std::string> out;
  for (const std::string& raw : raw_names(value)) {
    std::string name = quarn_core::text::unicode_lower(quarn_core::text::trim(raw));
    // Compared after trimming and lower-casing, so "Chart, chart" gives one name. The first
    // mention fixes the position, and with it the order of the sections.
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

quarn_core::Result<std::string> guidelines(const std::vector<std::string>& modules) {
  if (modules.empty())
    return quarn_core::fail(quarn_core::ErrorKind::invalid_input,
                            fmt::format("modules 至少写一个，可选：{}", module_list()));
  // Every name is checked before any text is built. The comparison is exact, so the names should
  // come from modules_from: "Chart" would be refused.
  for (const std::string& m : modules) {
    if (!is_module(m))
      return quarn_core::fail(quarn_core::ErrorKind::invalid_input,
                              fmt::format("没有「{}」这个模块，可选：{}", m, module_list()));
  }
  std::string text;
  text += kGeneral;
  text += kColours;
  // Shared sections are added once however many modules need them. For chart and diagram the order
  // is general, colours, SVG, web parts, chart, diagram.
  if (names_any(modules, {"diagram", "art"})) text += kSvg;
  if (names_any(modules, {"chart", "interactive", "mockup"})) text += kWebParts;
  for (const std::string& m : modules) text += section_of(m);
  return text;
}

}  // namespace quarn_agent::widget
