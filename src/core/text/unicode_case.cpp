#include "core/text/unicode_case.hpp"

#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>
#include <unicode/uversion.h>

#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"

// ICU stays behind this file: no other file includes its headers.

namespace quarn_core::text {

namespace {

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The root locale: no Turkish, Lithuanian or other tailoring.
constexpr const char* kRootLocale = "";

}  // namespace

std::string unicode_lower(std::string_view s) {
  // Lowering ASCII by the Unicode tables is lowering A to Z; no context rule applies.
  if (is_ascii(s)) return to_ascii_lower(s);
  std::string valid;
  if (!is_valid_utf8(s)) {
    valid = to_utf8_lossy(s);
    s = valid;
  }
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower(kRootLocale, 0,
                            icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink,
                            nullptr, status);
  // Valid UTF-8 in, memory out of reach aside, ICU does not fail; keep the text as it was.
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

std::string unicode_case_version() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(v, text);
  return text;
}

bool is_letter_or_digit(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace quarn_core::text
