// Checking a plugin before install: the content rules of a realistic manifest
// against its folder (file status of the icon, program and page, and two
// SKILL.md reads), and the signature check of a 4 KiB index and of a 10 MiB
// input. "x_parse" is validation's time over reading the same manifest text
// alone; "x_bare" is the signature check's time over OpenSSL's bare
// EVP_DigestVerify of the same bytes under the same key; each pair is
// measured in the same run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugins/manifest/parse.hpp"
#include "plugins/manifest/validate.hpp"
#include "plugins/sign/verify.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_plugins::manifest::parse_manifest;
using quarn_plugins::manifest::validate_manifest;

// Builds the JSON from fixed raw strings with two generated lists between them. Only the pieces
// passed to fmt::format_to are format strings, so braces in the parts appended with += stand for
// themselves.
std::string manifest_text() {
  std::string out = R"({
  "id": "line-oee-report",
  "name": "产线 OEE 日报",
  "description": "按班次汇总各产线的开动率、性能和良品率，出一段给班组长看的日报。",
  "version": "1.3.0",
  "icon": "assets/icon.svg",
  "run": {
    "command": "bin/oee-report",
    "args": ["--stdio", "--log-level", "info"],
    "env": {"LANG": "zh_CN.UTF-8", "REPORT_TZ": "Asia/Shanghai"},
    "windows": {"command": "bin/oee-report.exe"}
  },
  "tools": [)";
  // The separator goes before each entry except the first, so the array has no trailing comma:
  // "oee_tool_0", "oee_tool_1" and on to "oee_tool_7".
  for (int i = 0; i < 8; ++i)
    fmt::format_to(std::back_inserter(out), R"({}"oee_tool_{}")", i ? ", " : "", i);
  out += R"(],
  "skills": ["skills/oee-daily", "skills/oee-loss-tree"],
  "requires": ["python3"],
  "min_app_version": "0.1.0",
  "tags": ["oee", "报表"],
  "data_access": ["history", "oee", "alarms"],
  "provides": {"ask": [)";
  // Doubled braces are fmt's escape for the object's literal ones. The number is passed twice, for
  // title and prompt, and counts from 1 to 6.
  for (int i = 0; i < 6; ++i) {
    fmt::format_to(
        std::back_inserter(out),
        R"({}{{"title": "第 {} 条产线日报", "sub": "开动率、性能、良品率", "prompt": "请汇总第 {} 条产线今天三个班次的 OEE，指出损失最大的两项并给出原因。"}})",
        i ? ", " : "", i + 1, i + 1);
  }
  out += R"(]},
  "ui": {"entry": "web/index.html"}
})";
  return out;
}

// Writes the files the manifest refers to by relative path and removes them on destruction. The
// paths here and in manifest_text must change together, as the benchmark stops on any error or
// warning. The process id keeps concurrent runs apart.
struct Folder {
  fs::path root;
  Folder()
      : root(fs::temp_directory_path() / fmt::format("halvane-validate-bench-{}", ::getpid())) {
    const std::pair<const char*, std::string> files[] = {
        {"assets/icon.svg", "<svg/>"},
        {"bin/oee-report", "#!/bin/sh\n"},
        {"web/index.html", "<!doctype html>"},
        {"skills/oee-daily/SKILL.md",
         "---\nname: oee-daily\ndescription: 出 OEE 日报\n---\n正文\n"},
        {"skills/oee-loss-tree/SKILL.md",
         "---\nname: oee-loss-tree\ndescription: 拆解 OEE 损失\n---\n正文\n"},
    };
    for (const auto& [rel, text] : files) {
      // An ofstream does not create directories, so the parent comes first. The temporary stream
      // closes at the end of its statement, so the text is written out before validation looks at
      // it.
      fs::create_directories((root / rel).parent_path());
      std::ofstream(root / rel, std::ios::binary) << text;
    }
  }
  ~Folder() {
    // With an error code, a failed removal is not thrown; an exception leaving a destructor would
    // end the program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_ValidateManifest(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count. As
  // statics, the text and the folder are made once, and the folder is removed at program exit.
  static const std::string text = manifest_text();
  static const Folder folder;
  const auto manifest = parse_manifest(text);
  if (!manifest) {
    state.SkipWithError("the manifest did not read");
    return;
  }
  // Counts finished validations so the reference loop below repeats exactly as many. The ratio of
  // the two totals is then the ratio per call: 300 ms over 200 ms gives 1.5.
  std::int64_t runs = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto report = validate_manifest(*manifest, folder.root, "0.2.0");
    if (!report.errors.empty() || !report.warnings.empty()) {
      // Errors take precedence; warnings[0] is read only when errors is empty, and then the
      // condition above ensures a warning exists.
      state.SkipWithError(report.errors.empty() ? report.warnings[0].c_str()
                                                : report.errors[0].c_str());
      break;
    }
    benchmark::DoNotOptimize(report);
    ++runs;
  }
  const auto ours = std::chrono::steady_clock::now() - start;
  // Runs after the state loop has ended, so the parsing is not counted in the benchmark's own
  // reported time.
  const auto ref_start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < runs; ++i) {
    auto parsed = parse_manifest(text);
    benchmark::DoNotOptimize(parsed);
  }
  const auto reference = std::chrono::steady_clock::now() - ref_start;
  if (reference.count() > 0) {
    state.counters["x_parse"] =
        static_cast<double>(ours.count()) / static_cast<double>(reference.count());
  }
}
BENCHMARK(BM_ValidateManifest)->Unit(benchmark::kMicrosecond);

void BM_ParseManifest(benchmark::State& state) {
  static const std::string text = manifest_text();
  for (auto _ : state) {
    auto parsed = parse_manifest(text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMicrosecond);

// A body of the requested size with an Ed25519 signature over prefix followed by body, under a key
// pair generated afresh for each object. The raw key and signature serve bare_verify; their
// lowercase hex forms serve the plugin check.
struct Signed {
  std::string prefix = "HLVN-PLUGIN-INDEX-V1\n";
  std::string body;
  std::vector<unsigned char> key = std::vector<unsigned char>(32);
  std::vector<unsigned char> sig = std::vector<unsigned char>(64);
  std::string sig_hex;
  std::vector<std::string> keys;

  explicit Signed(std::size_t size) {
    body.reserve(size);
    // Each piece is nine characters, so the loop can overshoot and the resize trims it. For 4096
    // bytes, 456 pieces make 4104 and the last 8 are cut.
    for (std::size_t i = 0; body.size() < size; ++i)
      fmt::format_to(std::back_inserter(body), "{:08x},", i);
    body.resize(size);
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &pkey);
    EVP_PKEY_CTX_free(kctx);
    // In both calls n goes in as the buffer's capacity and comes back as the length written, so it
    // is set again before signing.
    std::size_t n = key.size();
    EVP_PKEY_get_raw_public_key(pkey, key.data(), &n);
    const std::string message = prefix + body;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    n = sig.size();
    // The digest argument is null because Ed25519 does its own hashing, which also requires the
    // whole message in a single EVP_DigestSign call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    for (const unsigned char b : sig) fmt::format_to(std::back_inserter(sig_hex), "{:02x}", b);
    std::string key_hex;
    for (const unsigned char b : key) fmt::format_to(std::back_inserter(key_hex), "{:02x}", b);
    keys.push_back(key_hex);
  }
};

// OpenSSL alone, given the message already in one buffer and the key as bytes.
bool bare_verify(const Signed& s, const std::string& message) {
  // The key object and context are rebuilt on every call, so their setup is part of the reference
  // time.
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, s.key.data(), s.key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Compares with 1 because OpenSSL can report failure as zero or as a negative number, which
  // would convert to true. Verification runs only if initialisation succeeded, and both objects
  // are freed either way.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, s.sig.data(), s.sig.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

void BM_VerifySignature(benchmark::State& state) {
  // Key generation, signing and hex encoding happen before the clock starts; the argument is the
  // body's size without the prefix.
  const Signed s(static_cast<std::size_t>(state.range(0)));
  std::int64_t runs = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const bool ok = quarn_plugins::sign::verify(s.prefix, s.body, s.sig_hex, s.keys);
    if (!ok) {
      state.SkipWithError("the signature did not verify");
      break;
    }
    ++runs;
  }
  const auto ours = std::chrono::steady_clock::now() - start;
  // Joined once, ahead of the reference clock, so the bare figure holds no concatenation, whereas
  // the timed check receives prefix and body separately and the signature and key as hex.
  const std::string message = s.prefix + s.body;
  const auto ref_start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < runs; ++i) benchmark::DoNotOptimize(bare_verify(s, message));
  const auto reference = std::chrono::steady_clock::now() - ref_start;
  if (reference.count() > 0) {
    state.counters["x_bare"] =
        static_cast<double>(ours.count()) / static_cast<double>(reference.count());
  }
  // Throughput counts the body alone; the 21 prefix bytes are left out.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VerifySignature)->Arg(4 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
