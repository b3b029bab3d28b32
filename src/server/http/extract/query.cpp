/*
 * Splits a query string into decoded key and value pairs, and words the rejection for a query that
 * does not fit its record. Splitting comes before decoding, so an escaped "%26" or "%3D" stays
 * inside its key or value. Malformed escapes and bytes that are not UTF-8 are repaired rather than
 * refused.
 */
#include "server/http/extract/query.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <string>

#include "core/text/utf8.hpp"
#include "server/http/extract/json_body.hpp"

namespace halvane::http {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool escape_at(std::string_view s, std::size_t i) {
  // Both digits must lie inside the text: for "%4" at 0, 2 < 2 fails and the "%" counts as bare.
  return i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]);
}

// A "%" that starts no escape is escaped itself first, so that the decoder
// gives it back as it stands instead of refusing the whole text.
std::string decode_component(std::string_view raw) {
  std::string repaired;
  bool repairing = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && !escape_at(raw, i)) {
      // The first bare "%" copies the text before it; without one, `raw` is decoded with no
      // repaired copy. "a%2" becomes "a%252", which decodes to "a%2".
      if (!repairing) repaired.assign(raw.substr(0, i));
      repairing = true;
      repaired += "%25";
    } else if (repairing) {
      repaired += raw[i];
    }
  }
  const std::string_view text = repairing ? std::string_view(repaired) : raw;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::string out;
  if (auto pct = boost::urls::make_pct_string_view(text)) {
    out = pct->decode(opts);
  } else {
    out.assign(text);  // not reached: every "%" now starts an escape
  }
  // Escapes can spell any byte, so valid input such as "%FF" may still decode to text that is not
  // UTF-8.
  if (quarn_core::text::is_valid_utf8(out)) return out;
  return quarn_core::text::to_utf8_lossy(out);
}

}  // namespace

std::vector<quarn_core::record::QueryPair> query_pairs(std::optional<std::string_view> query) {
  std::vector<quarn_core::record::QueryPair> pairs;
  if (!query) return pairs;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      // The first "=" splits: "a=1=2" gives the value "1=2", and "a" alone an empty value.
      const auto eq = pair.find('=');
      const std::string_view key = pair.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      pairs.push_back({decode_component(key), decode_component(value)});
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return pairs;
}

http::Response query_rejection(const quarn_core::record::RecordDecodeError& e) {
  return http::Response::text(400, "Failed to deserialize query string: " + decode_cause(e));
}

}  // namespace halvane::http
