/*
 * Calls tools by name through run_quarn and follows one call from end to end. The words after the
 * tool name become an argument object shaped by the schema from tools/list, the scripted result
 * becomes a line of JSON or raw text with an exit status, and image blocks become files.
 * ScriptedMcp plays the server: answer_calls sets the result before a run, and call_params and
 * methods tell afterwards what was sent. The image tests read the files back from temporary
 * directories.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/client/client_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvane_test::run_quarn;
using halvane_test::ScriptedMcp;
using nlohmann::json;

// Binary mode keeps image bytes as they are. A file that cannot be opened reads as an empty
// string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a tool result with one text block per string. Starting from json::array() makes an empty
// list come out as [] and not as null.
json text_result(std::vector<std::string> texts, bool is_error = false) {
  json content = json::array();
  for (auto& t : texts) content.push_back({{"type", "text"}, {"text", t}});
  return {{"content", content}, {"isError", is_error}};
}

// "key=value" is read as a named argument only if the tool has that parameter, so "x=1" is the
// positional id, and so is "-v" with its single dash. Words apply from left to right and later
// ones win: id=s2 after --json replaces its id, but before it is replaced. Values follow the
// schema's type: "a, b" for an array is split at the comma and trimmed, and 1.5 passes as a number
// for width. Allowed values are left to the server, so view=3d is sent.
TEST(ClientToolCall, ArgumentAssembly) {
  const struct {
    std::vector<std::string> words;
    const char* want_arguments;
  } rows[] = {
      {{"s1", "view=2d", "width=800"}, R"({"id":"s1","view":"2d","width":800})"},
      {{"view=2d", "s1", "width=800"}, R"({"id":"s1","view":"2d","width":800})"},
      {{"x=1"}, R"({"id":"x=1"})"},
      {{"-v"}, R"({"id":"-v"})"},
      {{"--json", R"({"id":1,"other":[true]})", "id=s2"}, R"({"id":"s2","other":[true]})"},
      {{"id=s2", "--json", R"({"id":1})"}, R"({"id":1})"},
      {{"tags=a, b", "width=1.5"}, R"({"tags":["a","b"],"width":1.5})"},
      {{"id=s3", "view=3d"}, R"({"id":"s3","view":"3d"})"},
      // Switches of the client are taken out wherever they stand.
      {{"s1", "--timeout", "5", "--raw"}, R"({"id":"s1"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want_arguments);
    // A new server for each row, so call_params holds this row's call and nothing else.
    ScriptedMcp mcp(halvane_test::sample_tools());
    std::vector<std::string> args = {"screen-view"};
    args.insert(args.end(), row.words.begin(), row.words.end());
    const auto run = run_quarn(args, {{"QUARN_SERVER", mcp.url()}});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto calls = mcp.call_params();
    ASSERT_EQ(calls.size(), 1u);
    // The name typed with a dash and without prefix is sent in the full form the server listed.
    EXPECT_EQ(calls[0]["name"], "quarn_screen_view");
    EXPECT_EQ(calls[0]["arguments"], json::parse(row.want_arguments));
  }

  // The second required name of a tool takes the next positional once the first is given.
  ScriptedMcp mcp(halvane_test::sample_tools());
  // a is sent as the number 3 because its schema asks for an integer, while b stays the string
  // "x".
  ASSERT_EQ(run_quarn({"plugin__demo__echo", "a=3", "x"}, {{"QUARN_SERVER", mcp.url()}}).status, 0);
  EXPECT_EQ(mcp.call_params().at(0)["arguments"], json::parse(R"({"a":3,"b":"x"})"));
}

// A word is surplus once the required parameters are filled: s2 after s1, or any positional for
// tags_list, which requires none. --json takes its object from the next word only, so "--json={}"
// is an unknown switch. "007" is refused as an integer, as a JSON number has no leading zeros. The
// hint ends with the tool's name so that the user can look up its parameters.
TEST(ClientToolCall, ArgumentErrorsSendNothing) {
  const struct {
    std::vector<std::string> args;
    const char* want_err;
  } rows[] = {
      {{"screen_view", "s1", "s2"}, "多出来的参数：s2（要的话写成 键=值）（quarn help screen_view 看参数）\n"},
      {{"screen_view", "--json"}, "--json 后面要跟一个 JSON 对象（quarn help screen_view 看参数）\n"},
      {{"screen_view", "--json", "[1]"}, "--json 后面要跟一个 JSON 对象（quarn help screen_view 看参数）\n"},
      {{"screen_view", "--json={}"}, "不认得这个开关：--json={}（quarn help screen_view 看参数）\n"},
      {{"screen_view", "--x=1"}, "不认得这个开关：--x=1（quarn help screen_view 看参数）\n"},
      {{"screen_view", "width=12abc"}, "width 要的是 integer，给的是「12abc」（quarn help screen_view 看参数）\n"},
      {{"tags_list", "x"}, "多出来的参数：x（要的话写成 键=值）（quarn help tags_list 看参数）\n"},
      {{"plugin__demo__echo", "007"}, "a 要的是 integer，给的是「007」（quarn help plugin__demo__echo 看参数）\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want_err);
    ScriptedMcp mcp(halvane_test::sample_tools());
    const auto run = run_quarn(row.args, {{"QUARN_SERVER", mcp.url()}});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, row.want_err);
    EXPECT_EQ(run.out, "");
    // The tool list is needed to judge the words, so that one request is expected. A tools/call
    // after it would mean that a bad command line had reached the tool.
    EXPECT_EQ(mcp.methods(), std::vector<std::string>{"tools/list"});
  }
}

// A single text holding a JSON object is printed as that object, with sorted keys. Anything else,
// such as an array, plain words or two texts joined by a newline, is wrapped as ok and text. The
// tool's own "ok" is never overwritten, so an error result saying ok true prints that and still
// exits with 1. Where it is missing, false is added for an error result, but nothing is added on
// success: {"count":2} stays as it is.
TEST(ClientToolCall, Printing) {
  const struct {
    // The result is sent as given, which allows malformed ones: a text that is a number and a
    // block of unknown type are skipped, and a null result counts as one without text.
    json result;
    bool raw;
    const char* want_out;
    int want_status;
  } rows[] = {
      {text_result({R"({"z":1,"ok":false,"a":{"y":2,"b":3}})"}), false,
       R"({"a":{"b":3,"y":2},"ok":false,"z":1})", 1},
      {text_result({R"({"count":2})"}), false, R"({"count":2})", 0},
      {text_result({"共 2 个点"}), false, R"({"ok":true,"text":"共 2 个点"})", 0},
      {text_result({"坏了"}, true), false, R"({"ok":false,"text":"坏了"})", 1},
      {text_result({R"({"ok":true,"why":"x"})"}, true), false, R"({"ok":true,"why":"x"})", 1},
      {text_result({R"({"reason":"x"})"}, true), false, R"({"ok":false,"reason":"x"})", 1},
      {text_result({R"({"a":1})", R"({"b":2})"}), false, R"({"ok":true,"text":"{\"a\":1}\n{\"b\":2}"})", 0},
      {text_result({"[1,2]"}), false, R"({"ok":true,"text":"[1,2]"})", 0},
      {json{{"content", json::array({{{"type", "text"}, {"text", 5}}, {{"type", "audio"}}})}}, false,
       R"({"ok":true,"text":""})", 0},
      {json::parse("null"), false, R"({"ok":true,"text":""})", 0},
      {text_result({"one", "two"}), true, "one\ntwo", 0},
      {text_result({"bad"}, true), true, "bad", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want_out);
    ScriptedMcp mcp(halvane_test::sample_tools());
    mcp.answer_calls(row.result);
    std::vector<std::string> args = {"tags_list"};
    if (row.raw) args.push_back("--raw");
    const auto run = run_quarn(args, {{"QUARN_SERVER", mcp.url()}});
    // The client ends its output with a newline in raw mode as well. Raw changes only the text,
    // and an error result still gives status 1.
    EXPECT_EQ(run.out, std::string(row.want_out) + "\n");
    EXPECT_EQ(run.status, row.want_status);
  }
}

// The data goes out unchecked, so a test can also send base64 that is broken.
json image(const std::string& data, const std::string& mime = "image/png") {
  return {{"type", "image"}, {"data", data}, {"mimeType", mime}};
}

TEST(ClientToolCall, ImagesAtTheOutPath) {
  halvane_test::TempDir tmp;
  ScriptedMcp mcp(halvane_test::sample_tools());
  const std::map<std::string, std::string> env{{"QUARN_SERVER", mcp.url()}};

  // One image: the path itself, written over what is there, beside the tool's own object.
  const fs::path one = tmp.root() / "deep" / "a.png";
  fs::create_directories(one.parent_path());
  // These 26 characters are longer than the 5 of "hello", so a write that did not truncate the
  // file would leave a tail and fail the comparison below.
  std::ofstream(one) << "old content that is longer";
  mcp.answer_calls({{"content", json::array({{{"type", "text"}, {"text", R"({"ok":true,"id":"s1"})"}},
                                             image("aGVsbG8=")})}});
  auto run = run_quarn({"snapshot", "s1", "--out", one.string()}, env);
  EXPECT_EQ(run.status, 0) << run.out;
  // The paths are added to the tool's own object under "images", and the keys are sorted again as
  // a whole.
  EXPECT_EQ(run.out, R"({"id":"s1","images":[")" + one.string() + R"("],"ok":true})" + "\n");
  EXPECT_EQ(read_file(one), "hello");

  // Several: numbered beside the path, the extension by type; both alphabets,
  // white space and "=" are read alike.
  const fs::path many = tmp.root() / "new" / "dir" / "a.png";
  // The directories new/dir do not exist yet, so the client has to create them. The last image has
  // no data, which still counts as an image and takes number 4.
  mcp.answer_calls({{"content", json::array({image("aGVs\nbG8=\r\n"), image("-_-_", "image/svg+xml"),
                                             image("+/+/", "image/jpeg"), image("")})}});
  run = run_quarn({"snapshot", "s1", "--out=" + many.string(), "--raw"}, env);
  EXPECT_EQ(run.status, 0);
  const fs::path dir = many.parent_path();
  // With --raw the paths are printed one to a line in the order of the images, and no JSON around
  // them.
  EXPECT_EQ(run.out, (dir / "a-1.png").string() + "\n" + (dir / "a-2.svg").string() + "\n" +
                         (dir / "a-3.jpg").string() + "\n" + (dir / "a-4.png").string() + "\n");
  EXPECT_EQ(read_file(dir / "a-1.png"), "hello");
  EXPECT_EQ(read_file(dir / "a-2.svg"), read_file(dir / "a-3.jpg"));
  // "+" and "-" both stand for 62, "/" and "_" for 63. The bits 111110 111111 111110 111111
  // regroup into the bytes fb, ff and bf.
  EXPECT_EQ(read_file(dir / "a-2.svg"), "\xfb\xff\xbf");
  EXPECT_EQ(read_file(dir / "a-4.png"), "");

  // --out takes the next word whatever it is: a file named "--raw", raw output off.
  mcp.answer_calls({{"content", json::array({image("aGk=")})}});
  run = run_quarn({"snapshot", "s1", "--out", "--raw"}, env);
  EXPECT_EQ(run.status, 0);
  // The reply had no text block, so the wrapped form carries an empty text beside the images.
  EXPECT_EQ(run.out, R"({"images":["--raw"],"ok":true,"text":""})" "\n");
  // The name is relative, so the file lands in the working directory and not beside the earlier
  // ones.
  EXPECT_EQ(read_file(tmp.work() / "--raw"), "hi");

  // A name whose only dot leads keeps it in the stem.
  mcp.answer_calls({{"content", json::array({image("aGk="), image("aGk=")})}});
  run = run_quarn({"snapshot", "s1", "--out", (tmp.root() / ".shot").string()}, env);
  EXPECT_EQ(run.status, 0) << run.out;
  // Two images force numbering, so the stem ".shot" gets "-1" and then the extension of its type.
  EXPECT_TRUE(fs::exists(tmp.root() / ".shot-1.png"));
}

TEST(ClientToolCall, ImageFailures) {
  halvane_test::TempDir tmp;
  ScriptedMcp mcp(halvane_test::sample_tools());
  const std::map<std::string, std::string> env{{"QUARN_SERVER", mcp.url()}};
  // A plain file, used further down where a directory is needed, so that creating "sub" under it
  // must fail.
  const fs::path file = tmp.write("plain", "x");

  // Missing padding is accepted: the first has 7 characters and decodes. The second has 5, and the
  // one left after a group of four carries 6 bits, too few for a byte, so it is refused. The good
  // image comes first so that there is a file to find after the failure.
  mcp.answer_calls({{"content", json::array({image("aGVsbG8"), image("aGVsb")})}});
  auto run = run_quarn({"snapshot", "s1", "--out", (tmp.root() / "b.png").string()}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, R"({"error":"图片数据不是合法的 base64","ok":false})" "\n");
  EXPECT_TRUE(fs::exists(tmp.root() / "b-1.png")) << "files written before the failure stay";

  // "*" belongs to neither base64 alphabet, and unlike white space it is not skipped.
  mcp.answer_calls({{"content", json::array({image("a*==")})}});
  run = run_quarn({"snapshot", "s1", "--out", (tmp.root() / "c.png").string()}, env);
  EXPECT_EQ(run.out, R"({"error":"图片数据不是合法的 base64","ok":false})" "\n");

  mcp.answer_calls({{"content", json::array({image("aGk=")})}});
  run = run_quarn({"snapshot", "s1", "--out", (file / "sub" / "d.png").string()}, env);
  EXPECT_EQ(run.status, 1);
  // Only the start is compared, because the rest of the message is the system's own reason.
  EXPECT_TRUE(json::parse(run.out)["error"].get<std::string>().starts_with(
      "建不了目录 " + (file / "sub").string() + "："))
      << run.out;

  // The path is an existing directory, which cannot be written as a file. The answer set for the
  // run before still applies.
  run = run_quarn({"snapshot", "s1", "--out", tmp.root().string()}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(json::parse(run.out)["error"].get<std::string>().starts_with(
      "存不了图片 " + tmp.root().string() + "："))
      << run.out;
}

// Without --out the name is made of the tool, a time stamp and the image's number, in the
// directory given by TMPDIR. The first call shows the names and the mode, the second what happens
// when a name is already taken.
TEST(ClientToolCall, DefaultImageFilesAreNewPrivateFilesInTmpdir) {
  halvane_test::TempDir tmp;
  const fs::path temp = tmp.root() / "tmp";
  fs::create_directories(temp);
  ScriptedMcp mcp(halvane_test::sample_tools());
  const std::map<std::string, std::string> env{{"QUARN_SERVER", mcp.url()}, {"TMPDIR", temp.string()}};
  mcp.answer_calls({{"content", json::array({image("aGk="), image("PHN2Zy8+", "image/svg+xml")})}});

  auto first = run_quarn({"snapshot", "s1"}, env);
  ASSERT_EQ(first.status, 0) << first.out;
  const auto paths = json::parse(first.out)["images"];
  ASSERT_EQ(paths.size(), 2u);
  const std::string p1 = paths[0], p2 = paths[1];
  // The captured stamp is used again for the second image's name, so both images of one call must
  // carry the same stamp, and for the links planted below.
  const std::regex name(R"(quarn_snapshot-(\d{8}-\d{6})-1\.png)");
  std::smatch m;
  const std::string f1 = fs::path(p1).filename().string();
  ASSERT_TRUE(std::regex_match(f1, m, name)) << p1;
  EXPECT_EQ(fs::path(p1).parent_path(), temp);
  EXPECT_EQ(fs::path(p2).filename(), "quarn_snapshot-" + m[1].str() + "-2.svg");
  EXPECT_EQ(read_file(p1), "hi");
  struct stat st{};
  ASSERT_EQ(::stat(p1.c_str(), &st), 0);
  // The mask removes the file type bits. Only the owner may read or write, since the directory may
  // be shared with other users.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file or a planted link at the name is neither replaced nor followed:
  // the next free name is taken.
  const fs::path victim = tmp.write("victim", "keep");
  const std::string stamp = m[1].str();
  // Covers a second call within the same second as the first: "-1.png" is then the first call's
  // file and "-1-2.png" this link, so "-1-3.png" is the first free name. In a later second only
  // "-1.png" is taken, by a link from the loop, and "-1-2.png" is free. That is why both endings
  // are accepted below.
  fs::create_symlink(victim, temp / ("quarn_snapshot-" + stamp + "-1-2.png"));
  // Plant for every stamp of the next few seconds, so the second call meets them.
  for (int s = 0; s < 3; ++s) {
    std::tm tm{};
    std::time_t t = std::time(nullptr) + s;
    // Local time, as the second call meets a link only if its stamp is written in the same way,
    // down to the format.
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    const fs::path link = temp / ("quarn_snapshot-" + std::string(buf) + "-1.png");
    // Within the same second the first call's file already has this name, and create_symlink
    // throws if the name exists. symlink_status looks at the name itself and does not follow a
    // link.
    if (!fs::exists(fs::symlink_status(link))) fs::create_symlink(victim, link);
  }
  mcp.answer_calls({{"content", json::array({image("aGk=")})}});
  const auto second = run_quarn({"snapshot", "s1"}, env);
  ASSERT_EQ(second.status, 0) << second.out;
  const std::string p3 = json::parse(second.out)["images"][0];
  EXPECT_NE(p3, p1);
  EXPECT_TRUE(fs::path(p3).filename().string().ends_with("-1-2.png") ||
              fs::path(p3).filename().string().ends_with("-1-3.png"))
      << p3;
  EXPECT_FALSE(fs::is_symlink(p3));
  // Had the image been written through a link, the victim would now hold "hi" in place of "keep".
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(p1), "hi");
}

}  // namespace
