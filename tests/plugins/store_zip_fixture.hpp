#pragma once
// Install archives written with libzip for the store tests: each entry with
// its own host system, external attributes and method.

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvane_test {

struct ZipItem {
  std::string name;  // a trailing "/" makes a folder entry
  std::string data;
  zip_uint8_t opsys = ZIP_OPSYS_UNIX;
  std::optional<zip_uint32_t> attributes{};  // libzip's default when unset
  zip_int32_t method = ZIP_CM_DEFLATE;
};

inline void write_zip(const std::filesystem::path& file, const std::vector<ZipItem>& items) {
  int code = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr) << code;
  for (const ZipItem& item : items) {
    zip_int64_t index = -1;
    if (item.name.ends_with('/')) {
      index = zip_dir_add(za, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, item.data.data(), item.data.size(), 0);
      ASSERT_NE(src, nullptr);
      index = zip_file_add(za, item.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(src);
      ASSERT_GE(index, 0) << zip_strerror(za);
      ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(index), item.method, 1), 0)
          << zip_strerror(za);
    }
    ASSERT_GE(index, 0) << zip_strerror(za);
    if (item.attributes) {
      ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0,
                                                 item.opsys, *item.attributes),
                0);
    }
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// A folder tree with a plugin.json at its top, as a plugin source.
inline std::vector<ZipItem> plugin_items(const std::string& top = "") {
  return {{top + "plugin.json", R"({"id":"demo"})"}, {top + "main.py", "print(1)\n"}};
}

}  // namespace halvane_test
