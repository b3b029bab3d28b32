/*
 * Turns the text of a plugin.json into a Manifest by trying two record tables in turn. Text that
 * our own table accepts never reaches the foreign one; text that only the foreign table accepts
 * goes through from_foreign, which moves its parts over and sets `compat`. Both routes pass the
 * home page through web_homepage, so later code sees an http or https address or none.
 */
#include "plugins/manifest/parse.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/fs/read_file.hpp"
#include "core/record/read.hpp"
#include "core/text/white_space.hpp"

namespace quarn_plugins::manifest {

Manifest from_foreign(TsManifest foreign) {
  using quarn_core::text::trim;
  Manifest m;
  m.id = std::move(foreign.id);
  m.name = std::move(foreign.name);
  // The fallback text reads m.name because foreign.name has already been moved from.
  m.description = trim(foreign.description).empty() ? fmt::format("插件「{}」", trim(m.name))
                                                    : std::move(foreign.description);
  // The filler has three numeric parts, so it passes the version rule in validation.
  m.version = trim(foreign.version).empty() ? std::string("0.0.0") : std::move(foreign.version);
  m.icon = std::move(foreign.icon);
  RunSpec& run = m.run.emplace();
  run.command = std::move(foreign.run.command);
  run.args = std::move(foreign.run.args);
  if (foreign.skills) m.skills = std::move(*foreign.skills);
  m.requires_.reserve(foreign.requires_.size());
  for (TsRequire& r : foreign.requires_) m.requires_.push_back(std::move(r.command));
  m.tags = std::move(foreign.tags);
  m.author = std::move(foreign.author);
  m.homepage = web_homepage(std::move(foreign.homepage));

  TsCompat compat;
  // The names stay out of m.tools, which keeps them clear of the naming rules validation applies
  // to our own tools.
  if (foreign.tools) compat.tools = std::move(*foreign.tools);
  if (foreign.watch)
    compat.notes.emplace_back("定时查看（watch）：QUARN 没有语音播报，不会定时调用");
  if (foreign.agents && !foreign.agents->empty())
    compat.notes.push_back(fmt::format("自带的 {} 个智能体（agents）：QUARN 没有智能体，不注册",
                                       foreign.agents->size()));
  // m.min_app_version stays unset, so validation cannot refuse the plugin over it; the note is the
  // only trace.
  if (foreign.min_app_version)
    compat.notes.push_back(
        fmt::format("最低版本要求 {}（min_app_version）：QUARN 不检查", *foreign.min_app_version));
  if (foreign.ui) compat.ui_tool = std::move(foreign.ui->tool);
  compat.service = std::move(foreign.service);
  m.compat = std::move(compat);
  return m;
}

quarn_core::Result<Manifest> parse_manifest(std::string_view text) {
  auto own = quarn_core::record::from_text<Manifest>(text);
  if (own) {
    own->homepage = web_homepage(std::move(own->homepage));
    return std::move(*own);
  }
  // The foreign form's own fault is never shown: people write our form.
  if (auto foreign = quarn_core::record::from_text<TsManifest>(text))
    return from_foreign(std::move(*foreign));
  const std::string fault = own.error().text();
  // The choice of message rests on the reader's wording: if `unknown field` changes there,
  // misspelt keys get the general format message instead.
  std::string message =
      fault.find("unknown field") != std::string::npos
          ? fmt::format("说明书有不认识的字段（多写或写错都不装，免得以为生效了）：{}", fault)
          : fmt::format("说明书格式不对：{}", fault);
  return quarn_core::fail(quarn_core::ErrorKind::invalid_input, std::move(message));
}

quarn_core::Result<std::string> read_manifest_text(const std::filesystem::path& file) {
  return quarn_core::fs::read_regular_file_at_most(file, kMaxManifestBytes);
}

}  // namespace quarn_plugins::manifest
