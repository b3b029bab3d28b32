/*
 * Checks a submitted model form rule by rule, stopping at the first refusal, and derives the
 * public description of a stored model. The form check takes its tiers, effort levels and styles
 * from the same tables the request rules use, so a new option added there is accepted here too.
 * The description passes the address through display_url and reduces the key to whether there is
 * one.
 */
#include "agent/model/validate.hpp"

#include <fmt/format.h>

#include <algorithm>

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
// Far above any real address or key; a longer one is a paste gone wrong, and
// sent on every request it would only fail there with a vaguer message.
constexpr std::size_t kMaxUrlChars = 2048;
constexpr std::size_t kMaxKeyChars = 4096;

std::unexpected<quarn_core::Error> refuse(std::string message) {
  return quarn_core::fail(ErrorKind::invalid_input, std::move(message));
}

bool is_api(std::string_view api) {
  return api == "chat-completions" || api == "responses" || api == "anthropic";
}

// The code point at s[i] of a valid sequence of `len` bytes.
char32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    // The bytes E3 80 80 give 3 << 12 with two zero tails, which is U+3000, the ideographic space.
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// At most 120 characters, none of them white space or a control character.
// One pass, since the console checks a dozen ids on every click.
bool is_clean_model_id(std::string_view id) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < id.size(); ++chars) {
    // Tested before the next character is read, so 120 characters pass and the 121st is refused
    // without scanning the rest.
    if (chars == kMaxModelIdChars) return false;
    const std::size_t len = quarn_core::text::utf8_sequence_length(id, i);
    if (len == 0) {  // an invalid byte counts as one character
      ++i;
      continue;
    }
    const char32_t c = code_point(id, i, len);
    // The test is on code points, not bytes, so it also catches multi-byte white space and the
    // two-byte controls U+0080 to U+009F.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || quarn_core::text::is_white_space(c)) return false;
    i += len;
  }
  return true;
}

}  // namespace

// Only the ids come back cleaned. The other fields are checked as given, so blanks around the name
// count towards its 40 characters.
quarn_core::Result<std::vector<std::string>> validate(const ModelForm& form) {
  if (trim(form.name).empty()) return refuse("给模型起个名字");
  if (quarn_core::text::count_chars(form.name) > kMaxNameChars) return refuse("名字太长了，40 字以内");
  // Has to come before the style check, because thinking_styles treats an unknown api as
  // chat-completions.
  if (!is_api(form.api)) return refuse("不认识的 API 类型");

  if (quarn_core::text::count_chars(form.base_url) > kMaxUrlChars)
    return refuse("接口地址太长了，2048 个字符以内");
  const auto url = quarn_core::url::parse_absolute(form.base_url);
  if (!url) return refuse(fmt::format("接口地址不对，例如 {}", kExampleBaseUrl));
  // Plain http passes for a loopback host, or for another host once allow_http is set.
  if (url->scheme == "http") {
    if (!is_local_host(url->host) && !form.allow_http)
      return refuse("这是明文 http 地址，密钥和对话内容会被窃听；确认风险后勾选继续，或改用 https");
  } else if (url->scheme != "https") {
    return refuse(fmt::format("不支持 {} 协议，只认 http 和 https", url->scheme));
  }
  if (url->has_credentials) return refuse("地址里不要带账号密码，密钥填在 API Key 那一栏");
  if (url->fragment) return refuse("地址里不要带 # 后面的内容");
  if (quarn_core::text::count_chars(form.key) > kMaxKeyChars)
    return refuse("API Key 太长了，4096 个字符以内");

  if (form.context_tiers.empty()) return refuse("至少勾一档支持的上下文窗口");
  for (const std::uint32_t tier : form.context_tiers)
    if (std::ranges::find(kContextTiers, tier) == kContextTiers.end())
      return refuse("上下文窗口档位里有不认识的选项");
  // The loop above has shown each tier to be a standard one, so a default found among them is
  // standard as well.
  if (std::ranges::find(form.context_tiers, form.context_tokens) == form.context_tiers.end())
    return refuse("默认上下文窗口要在勾选的档位里");

  if (form.timeout_ms && (*form.timeout_ms < kMinTimeoutMs || *form.timeout_ms > kMaxTimeoutMs))
    return refuse("超时要在 1000 到 120000 毫秒之间");

  // An empty list passes and means no effort is sent; "off" is not in the table and is refused.
  for (const std::string& level : form.reasoning)
    if (std::ranges::find(kEffortLevels, level) == kEffortLevels.end())
      return refuse("思考档位里有不认识的选项");

  // An empty style leaves the choice to thinking_of. The iterators of the separate calls can be
  // compared because the spans view the same constant array.
  if (!form.thinking.empty() &&
      std::ranges::find(thinking_styles(form.api), form.thinking) ==
          thinking_styles(form.api).end())
    return refuse("这个接口用不了选的思考协议");

  std::vector<std::string> ids;
  ids.reserve(form.model_ids.size());
  for (const std::string& raw : form.model_ids) {
    const std::string_view id = trim(raw);
    if (!id.empty()) ids.emplace_back(id);
  }
  if (ids.empty()) return refuse("至少填一个模型 ID");
  // Counted after blank entries are dropped. The limit also bounds the pair loop below to 66
  // comparisons.
  if (ids.size() > kMaxModelIds) return refuse("一次最多添加 12 个模型 ID");
  for (const std::string& id : ids)
    if (!is_clean_model_id(id)) return refuse("模型 ID 不对：不能有空格、换行，长度 120 以内");
  // At most 12 ids: comparing pairs is cheaper than building a set.
  for (std::size_t i = 0; i < ids.size(); ++i)
    for (std::size_t j = i + 1; j < ids.size(); ++j)
      if (ids[i] == ids[j]) return refuse("模型 ID 有重复");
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
