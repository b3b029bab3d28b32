/*
 * Turns the words typed after a tool's name into the arguments of one "tools/call" request, sends
 * it and writes the outcome. Words are checked against the tool's input schema first, so a usage
 * error ends the run with 2 before the server is contacted. Texts and images are then picked out
 * of the result's content. Images go to disk before a successful result is printed, because the
 * output names their paths. The result is printed as plain lines in raw mode, otherwise as one
 * JSON object, and the exit status follows from it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/json/reader.hpp"
#include "client/run_client.hpp"

namespace quarn_client {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBadBase64 = "图片数据不是合法的 base64";
constexpr const char* kSystemTemp = "/tmp";

// Null when v is no object as well as when the key is absent, so a caller needs one null check for
// both. The pointer leads into v and lives no longer than it does.
const json::Value* member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  return o ? o->find(key) : nullptr;
}

std::expected<json::Object, std::string> assemble_arguments(const json::Value& tool,
                                                            std::span<const std::string> words) {
  // A tool without a schema, or a schema without properties, leaves props null. No word is then
  // read as key=value, though --json and positionals still work.
  const json::Value* schema = member(tool, "inputSchema");
  const json::Value* props_value = schema ? member(*schema, "properties") : nullptr;
  const json::Object* props = props_value ? props_value->if_object() : nullptr;

  json::Object arguments;
  std::vector<std::string> positionals;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json") {
      if (i + 1 >= words.size()) return std::unexpected("--json 后面要跟一个 JSON 对象");
      auto parsed = json::parse(words[++i]);
      if (!parsed || !parsed->is_object())
        return std::unexpected("--json 后面要跟一个 JSON 对象");
      // Merged in the order typed: for a name given twice, in --json or as key=value, the later
      // word wins.
      for (auto& [name, value] : parsed->as_object()) arguments.insert_or_assign(name, value);
      continue;
    }
    // The first "=" splits the word, so q=a=b gives q the text a=b. The split counts only when the
    // schema knows the key; otherwise the word goes on whole, and a=b with an unknown a becomes a
    // positional.
    const auto eq = w.find('=');
    if (eq != std::string::npos && props && !props->empty()) {
      const std::string name = w.substr(0, eq);
      if (const json::Value* prop = props->find(name)) {
        auto value = typed_tool_arg(prop, name, std::string_view(w).substr(eq + 1));
        if (!value) return std::unexpected(value.error());
        arguments.insert_or_assign(name, std::move(*value));
        continue;
      }
    }
    // Only a double dash marks a switch, so a word such as -5 stays a positional.
    if (w.starts_with("--")) return std::unexpected(fmt::format("不认得这个开关：{}", w));
    positionals.push_back(w);
  }

  // Positionals fill the required names still open once every word is read.
  std::vector<std::string> open;
  // missing_required sees the schema alone, so names already set by key=value or --json are
  // dropped here. With a, b and c required and the words x b=2 y, the open names are a and c,
  // which take x and y.
  for (std::string& name : missing_required(schema ? *schema : json::Value()))
    if (!arguments.contains(name)) open.push_back(std::move(name));
  // Too many positionals is an error; too few is not, and the call is sent without the names still
  // open.
  for (std::size_t k = 0; k < positionals.size(); ++k) {
    if (k >= open.size())
      return std::unexpected(fmt::format("多出来的参数：{}（要的话写成 键=值）", positionals[k]));
    const json::Value* prop = props ? props->find(open[k]) : nullptr;
    auto value = typed_tool_arg(prop, open[k], positionals[k]);
    if (!value) return std::unexpected(value.error());
    arguments.insert_or_assign(open[k], std::move(*value));
  }
  return arguments;
}

// Both base64 alphabets; white space and "=" are ignored.
std::optional<std::string> decode_base64(std::string_view data) {
  // Four characters of 6 bits make three bytes. "TWFu" gives the values 19, 22, 5, 46 and so the
  // bytes 77, 97, 110, "Man". Empty input yields an empty string, not a failure.
  std::string out;
  std::array<unsigned, 4> group{};
  std::size_t n = 0;
  for (const char c : data) {
    unsigned v = 0;
    if (c >= 'A' && c <= 'Z') v = static_cast<unsigned>(c - 'A');
    else if (c >= 'a' && c <= 'z') v = static_cast<unsigned>(c - 'a') + 26;
    else if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0') + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    else return std::nullopt;
    group[n++] = v;
    if (n == 4) {
      out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
      out.push_back(static_cast<char>(((group[1] & 0xF) << 4) | (group[2] >> 2)));
      out.push_back(static_cast<char>(((group[2] & 0x3) << 6) | group[3]));
      n = 0;
    }
  }
  // What is left after the last full group: one character holds 6 bits, too few for a byte, so it
  // is refused. Two give one byte and three give two; "TQ" is 19 and 16, which makes 77, "M".
  if (n == 1) return std::nullopt;
  if (n >= 2) out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
  if (n == 3) out.push_back(static_cast<char>(((group[1] & 0xF) << 4) | (group[2] >> 2)));
  return out;
}

// Local time to the second, 15 characters, so the buffer of 32 is ample. Two calls in the same
// second get the same stamp; store_in_temp's numbering keeps their files apart.
std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const std::size_t len = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf, len);
}

// The type is compared exactly; a missing type, or one not listed here, falls back to png.
std::string extension_of(const json::Value& item) {
  const json::Value* mime = member(item, "mimeType");
  const std::string type = mime && mime->is_string() ? mime->as_string() : std::string();
  if (type == "image/svg+xml") return "svg";
  if (type == "image/jpeg") return "jpg";
  return "png";
}

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// write may take only part of the bytes, so the loop drops what was written and goes on. An
// interrupted call is repeated; a return of 0 counts as failure, which keeps the loop from
// spinning. After false the caller reads errno.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A file of our own in a shared temporary folder: created exclusively, never
// through a link planted at its name, readable by this user only. A name
// already taken gets "-2", "-3", … before its extension.
std::expected<fs::path, std::string> store_in_temp(const fs::path& dir, const std::string& base,
                                                   const std::string& ext, std::string_view bytes) {
  for (unsigned attempt = 1;; ++attempt) {
    const fs::path path =
        dir / (attempt == 1 ? fmt::format("{}.{}", base, ext)
                            : fmt::format("{}-{}.{}", base, attempt, ext));
    // O_EXCL makes the test for a taken name and the creation one step. Checking for the file
    // first would let another process take the name in between.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name moves on to the next number; another error, such as a folder that cannot
      // be written, would meet the next name too.
      if (errno == EEXIST) continue;
      return std::unexpected(fmt::format("存不了图片 {}：{}", path.string(), system_text(errno)));
    }
    const bool ok = write_all(fd, bytes);
    // Saved before close, which may overwrite errno.
    const int write_errno = errno;
    ::close(fd);
    if (!ok)
      return std::unexpected(fmt::format("存不了图片 {}：{}", path.string(), system_text(write_errno)));
    return path;
  }
}

// The path the user named, replaced when it exists.
std::expected<fs::path, std::string> store_at(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the last check, because buffered bytes may reach the disk only now and a full
  // disk would otherwise go unnoticed.
  if (file) file.close();
  if (!file)
    return std::unexpected(fmt::format("存不了图片 {}：{}", path.string(), system_text(errno)));
  return path;
}

std::expected<void, std::string> make_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name has no parent; it lands in the working directory and there is nothing to
  // create.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("建不了目录 {}：{}", parent.string(), ec.message()));
  return {};
}

std::expected<std::vector<std::string>, std::string> store_images(
    const std::vector<const json::Value*>& images, const std::string& tool_name,
    const ClientOptions& options, const ClientIo& io) {
  std::vector<std::string> paths;
  if (images.empty()) return paths;
  // Taken once, so the images of one call share the stamp and differ by their number k.
  const std::string stamp = local_stamp();
  std::string safe_name = tool_name;
  // The name becomes part of a file name, where a slash would be read as a folder: a/b turns into
  // a_b.
  std::replace(safe_name.begin(), safe_name.end(), '/', '_');
  std::replace(safe_name.begin(), safe_name.end(), '\\', '_');
  const fs::path temp = [&] {
    const auto t = io.env.raw("TMPDIR");
    return t && !t->empty() ? fs::path(*t) : fs::path(kSystemTemp);
  }();

  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::size_t k = i + 1;
    const json::Value* data = member(*images[i], "data");
    // Data that is absent or no text counts as empty and decodes to zero bytes; only characters
    // outside the alphabets or a lone last character fail.
    const auto bytes = decode_base64(data && data->is_string() ? data->as_string() : "");
    if (!bytes) return std::unexpected(kBadBase64);
    const std::string ext = extension_of(*images[i]);

    std::expected<fs::path, std::string> stored;
    if (!options.out) {
      // make_parent creates the folder above a path, so a made-up child gets the temporary folder
      // itself created. No file "x" is written.
      const fs::path probe = temp / "x";
      if (auto made = make_parent(probe); !made) return std::unexpected(made.error());
      stored = store_in_temp(temp, fmt::format("{}-{}-{}", safe_name, stamp, k), ext, *bytes);
    } else {
      fs::path path(*options.out);
      // One image goes to the path exactly as given. With several, the number is put before the
      // extension, which then follows the image's type: a PNG and a JPEG for pics/cat.gif become
      // pics/cat-1.png and pics/cat-2.jpg.
      if (images.size() > 1) {
        const std::string file = path.filename().string();
        const auto dot = file.rfind('.');
        // A dot in first place belongs to the name, not to an extension, so .cat becomes
        // .cat-1.png.
        const std::string stem = dot != std::string::npos && dot != 0 ? file.substr(0, dot) : file;
        path.replace_filename(fmt::format("{}-{}.{}", stem, k, ext));
      }
      if (auto made = make_parent(path); !made) return std::unexpected(made.error());
      stored = store_at(path, *bytes);
    }
    if (!stored) return std::unexpected(stored.error());
    paths.push_back(stored->string());
  }
  return paths;
}

}  // namespace

int call_tool_command(const ClientContext& ctx, const ClientOptions& options,
                      const json::Value& tool, std::span<const std::string> args,
                      const ClientIo& io) {
  const json::Value* name_value = member(tool, "name");
  const std::string name = name_value && name_value->is_string() ? name_value->as_string() : "";
  auto arguments = assemble_arguments(tool, args);
  if (!arguments) {
    // The help hint shows the short form of the name, which resolve_tool_name accepts as well; 6
    // is the length of "quarn_".
    const std::string_view shown =
        std::string_view(name).starts_with("quarn_") ? std::string_view(name).substr(6) : name;
    *io.err << fmt::format("{}（quarn help {} 看参数）\n", arguments.error(), shown);
    return 2;
  }

  json::Object params{{"arguments", std::move(*arguments)}, {"name", name}};
  auto result = block_on_mcp(ctx, "tools/call", params);
  if (!result) return print_result(*io.out, options.server, result.error());

  const json::Value* is_error_value = member(*result, "isError");
  // Only a true boolean marks an error; a missing flag or one of another type counts as success.
  const bool is_error = is_error_value && is_error_value->is_bool() && is_error_value->as_bool();
  std::vector<std::string> texts;
  std::vector<const json::Value*> images;
  if (const json::Value* content = member(*result, "content"); content && content->is_array())
    for (const json::Value& item : content->as_array()) {
      const json::Value* type = member(item, "type");
      if (!type || !type->is_string()) continue;
      if (type->as_string() == "text") {
        if (const json::Value* t = member(item, "text"); t && t->is_string())
          texts.push_back(t->as_string());
      } else if (type->as_string() == "image") {
        // Points into result, which therefore has to stay alive and unmoved until store_images is
        // done.
        images.push_back(&item);
      }
    }

  auto paths = store_images(images, name, options, io);
  // A failed store is reported as a JSON line in raw mode too, and the tool's texts are not
  // printed.
  if (!paths)
    return print_json_line(*io.out, json::Object{{"error", paths.error()}, {"ok", false}});

  if (options.raw) {
    for (const std::string& t : texts) *io.out << t << '\n';
    for (const std::string& p : *paths) *io.out << p << '\n';
    io.out->flush();
    // Raw texts are not parsed, so isError alone decides the status here; an "ok" inside a text
    // has no say.
    return is_error ? 1 : 0;
  }

  json::Object line;
  bool from_tool = false;
  if (texts.size() == 1)
    if (auto parsed = json::parse(texts.front()); parsed && parsed->is_object()) {
      // A single text holding a JSON object becomes the output line itself. Anything else, such as
      // plain words, an array or two objects in two texts, is joined by line feeds under "text";
      // no texts at all give an empty one.
      line = std::move(parsed->as_object());
      from_tool = true;
    }
  if (!from_tool) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
    line = json::Object{{"ok", !is_error}, {"text", std::move(joined)}};
  }
  // An "ok" sent by the tool is kept, even beside isError.
  if (is_error && !line.contains("ok")) line.insert_or_assign("ok", false);
  if (!paths->empty())
    line.insert_or_assign("images", json::Array(paths->begin(), paths->end()));
  const int status = print_json_line(*io.out, json::Value(std::move(line)));
  // isError gives 1 whatever the line says; without it, a tool's own "ok" of false still gives 1
  // through print_json_line.
  return is_error ? 1 : status;
}

}  // namespace quarn_client
