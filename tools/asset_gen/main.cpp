// Build-time generator: turns every file below a folder into a constant
// `halvane::web::AssetTable`. The bytes are pulled in with `.incbin`, so the
// generated source stays small whatever the size of the folder; the table holds
// each file's relative path, SHA-256 and file times, sorted by path bytes.
//
// usage: halvane-asset-gen <folder> <output.cpp> <namespace> <name>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // relative, "/"-separated
  fs::path file;     // absolute
  std::uint64_t size = 0;
  std::array<unsigned char, 32> sha256{};
  std::optional<std::uint64_t> modified;
  std::optional<std::uint64_t> created;
};

bool hash_file(const fs::path& file, Entry& e) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return false;
  }
  std::vector<char> buf(1 << 16);
  std::uint64_t size = 0;
  bool ok = true;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    size += n;
    if (n > 0 && EVP_DigestUpdate(ctx, buf.data(), n) != 1) ok = false;
  }
  if (in.bad()) ok = false;
  unsigned int len = 0;
  if (ok && EVP_DigestFinal_ex(ctx, e.sha256.data(), &len) != 1) ok = false;
  EVP_MD_CTX_free(ctx);
  e.size = size;
  return ok && len == 32;
}

void read_times(const fs::path& file, Entry& e) {
  struct statx sx {};
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_MTIME | STATX_BTIME, &sx) != 0) return;
  if ((sx.stx_mask & STATX_MTIME) && sx.stx_mtime.tv_sec >= 0) {
    e.modified = static_cast<std::uint64_t>(sx.stx_mtime.tv_sec);
  }
  if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec >= 0) {
    e.created = static_cast<std::uint64_t>(sx.stx_btime.tv_sec);
  }
}

// A C++ string literal holding `bytes` (octal escapes never swallow what follows).
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", u);
      out += buf;
    }
  }
  return out + "\"";
}

// A file name for the assembler's .incbin, quoted for the assembler.
std::string asm_string(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::strchr("/._-+", c) != nullptr) {
      out.push_back(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", u);
      out += buf;
    }
  }
  return out + "\"";
}

std::string optional_u64(const std::optional<std::uint64_t>& v) {
  return v ? "std::uint64_t{" + std::to_string(*v) + "}" : std::string("std::nullopt");
}

std::string identifier(std::string_view s) {
  std::string out;
  for (const char c : s) {
    out.push_back(
        ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) ? c : '_');
  }
  return out;
}

std::string generate(const std::vector<Entry>& entries, const std::string& ns,
                     const std::string& name, const fs::path& folder) {
  const std::string sym = "halvane_asset_" + identifier(ns + "_" + name) + "_";
  std::ostringstream o;
  o << "// Generated at build time from " << folder.generic_string() << "; do not edit.\n"
    << "#include \"server/web/console_assets.hpp\"\n\n"
    << "#include <cstdint>\n#include <optional>\n\n";
  if (!entries.empty()) {
    o << "__asm__(\n    \".pushsection .rodata,\\\"a\\\",@progbits\\n\"\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string s = sym + std::to_string(i);
      std::string line = ".balign 16\n.globl " + s + "\n.hidden " + s + "\n.type " + s +
                         ", @object\n" + s + ":\n.incbin " + asm_string(entries[i].file.string()) +
                         "\n.byte 0\n";  // a trailing zero keeps empty files apart
      o << "    " << cpp_literal(line) << "\n";
    }
    o << "    \".popsection\\n\");\n\n";
    o << "extern \"C\" {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      o << "extern const unsigned char " << sym << i << "[];\n";
    }
    o << "}\n\n";
  }
  o << "namespace {\n\n";
  if (entries.empty()) {
    o << "constexpr std::span<const halvane::web::ConsoleAsset> kEntries{};\n";
  } else {
    o << "constinit const halvane::web::ConsoleAsset kEntries[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      o << "    {" << cpp_literal(e.path) << ",\n     {" << sym << i << ", " << e.size
        << "},\n     {";
      for (std::size_t k = 0; k < e.sha256.size(); ++k) {
        o << (k ? "," : "") << static_cast<unsigned>(e.sha256[k]);
      }
      o << "},\n     " << optional_u64(e.modified) << ",\n     " << optional_u64(e.created)
        << "},\n";
    }
    o << "};\n";
  }
  o << "\n}  // namespace\n\n"
    << "namespace " << ns << " {\n"
    << "extern const halvane::web::AssetTable " << name << ";\n"
    << "constinit const halvane::web::AssetTable " << name << "{kEntries};\n"
    << "}  // namespace " << ns << "\n";
  return o.str();
}

bool write_if_changed(const fs::path& out, const std::string& text) {
  {
    std::ifstream in(out, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == text) return true;
    }
  }
  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, out, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: halvane-asset-gen <folder> <output.cpp> <namespace> <name>\n";
    return 2;
  }
  std::error_code ec;
  const fs::path folder = fs::absolute(argv[1], ec);
  const fs::path out = argv[2];
  const std::string ns = argv[3];
  const std::string name = argv[4];

  std::vector<Entry> entries;
  if (fs::is_directory(folder)) {
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      Entry e;
      e.file = it->path();
      e.path = it->path().lexically_relative(folder).generic_string();
      if (!hash_file(e.file, e)) {
        std::cerr << "halvane-asset-gen: cannot read " << e.file << "\n";
        return 1;
      }
      read_times(e.file, e);
      entries.push_back(std::move(e));
    }
    if (ec) {
      std::cerr << "halvane-asset-gen: cannot list " << folder << ": " << ec.message() << "\n";
      return 1;
    }
  }
  // Byte order, shorter first on a common prefix: the order lookups rely on.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });

  if (!write_if_changed(out, generate(entries, ns, name, folder))) {
    std::cerr << "halvane-asset-gen: cannot write " << out << "\n";
    return 1;
  }
  return 0;
}
