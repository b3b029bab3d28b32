#include "agent/model/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "agent/model/thinking.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "core/url/url.hpp"

namespace quarn_agent::model {

namespace {

using quarn_core::ErrorKind;
using quarn_core::text::trim;

constexpr std::size_t kMaxNameChars = 40;
constexpr std::size_t kMaxModelIds = 12;
constexpr std::size_t kMaxModelIdChars = 120;
constexpr std::uint64_t kMinTimeoutMs = 1000;
constexpr std::uint64_t kMaxTimeoutMs = 120000;

std::unexpected<quarn_core::Error> refuse(std::string message) {
  return quarn_core::fail(ErrorKind::invalid_input, std::move(message));
}

bool is_api(std::string_view api) {
  return api == "chat-completions" || api == "responses" || api == "anthropic";
}

// White space or a control character anywhere in a model id.
bool has_blank_or_control(std::string_view id) {
  if (quarn_core::text::contains_white_space(id)) return true;
  for (std::size_t i = 0; i < id.size();) {
    const auto b = static_cast<unsigned char>(id[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < id.size()) {
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    const std::size_t len = quarn_core::text::utf8_sequence_length(id, i);
    i += len == 0 ? 1 : len;
  }
  return false;
}

}  // namespace

quarn_core::Result<std::vector<std::string>> validate(const ModelForm& form) {
  if (trim(form.name).empty()) return refuse("给模型起个名字");
  if (quarn_core::text::count_chars(form.name) > kMaxNameChars) return refuse("名字太长了，40 字以内");
  if (!is_api(form.api)) return refuse("不认识的 API 类型");

  const auto url = quarn_core::url::parse_absolute(form.base_url);
  if (!url) return refuse(fmt::format("接口地址不对，例如 {}", kExampleBaseUrl));
  if (url->scheme == "http") {
    if (!is_local_host(url->host) && !form.allow_http)
      return refuse("这是明文 http 地址，密钥和对话内容会被窃听；确认风险后勾选继续，或改用 https");
  } else if (url->scheme != "https") {
    return refuse(fmt::format("不支持 {} 协议，只认 http 和 https", url->scheme));
  }
  if (url->has_credentials) return refuse("地址里不要带账号密码，密钥填在 API Key 那一栏");
  if (url->fragment) return refuse("地址里不要带 # 后面的内容");

  if (form.context_tiers.empty()) return refuse("至少勾一档支持的上下文窗口");
  for (const std::uint32_t tier : form.context_tiers)
    if (std::ranges::find(kContextTiers, tier) == kContextTiers.end())
      return refuse("上下文窗口档位里有不认识的选项");
  if (std::ranges::find(form.context_tiers, form.context_tokens) == form.context_tiers.end())
    return refuse("默认上下文窗口要在勾选的档位里");

  if (form.timeout_ms && (*form.timeout_ms < kMinTimeoutMs || *form.timeout_ms > kMaxTimeoutMs))
    return refuse("超时要在 1000 到 120000 毫秒之间");

  for (const std::string& level : form.reasoning)
    if (std::ranges::find(kEffortLevels, level) == kEffortLevels.end())
      return refuse("思考档位里有不认识的选项");

  if (!form.thinking.empty() &&
      std::ranges::find(thinking_styles(form.api), form.thinking) ==
          thinking_styles(form.api).end())
    return refuse("这个接口用不了选的思考协议");

  std::vector<std::string> ids;
  for (const std::string& raw : form.model_ids) {
    const std::string_view id = trim(raw);
    if (!id.empty()) ids.emplace_back(id);
  }
  if (ids.empty()) return refuse("至少填一个模型 ID");
  if (ids.size() > kMaxModelIds) return refuse("一次最多添加 12 个模型 ID");
  for (const std::string& id : ids)
    if (quarn_core::text::count_chars(id) > kMaxModelIdChars || has_blank_or_control(id))
      return refuse("模型 ID 不对：不能有空格、换行，长度 120 以内");
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids)
    if (!seen.insert(id).second) return refuse("模型 ID 有重复");
  return ids;
}

ModelInfo view(const Model& model) {
  return {.target = display_url(model.base_url),
          .context = default_context(model),
          .has_key = !model.key.empty()};
}

std::string display_url(std::string_view url) {
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(sep + 3);
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  return fmt::format("{}://{}", url.substr(0, sep), rest);
}

bool is_local_host(std::string_view host) { return quarn_core::url::is_loopback_host(host); }

}  // namespace quarn_agent::model
