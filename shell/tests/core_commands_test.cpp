/*
 * Tests the shell's command handler on a scripted app: the snapshot's JSON form, dispatch by name,
 * service restart, and the save_xlsx command. The Commands fixture opens save grants for one
 * document. Each save test grants a path before calling save_xlsx, then checks both the reply text
 * and what the temporary folder holds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/commands.h"
#include "core/save_grants.h"
#include "core/supervisor.h"
#include "shell_test_support.h"

namespace tovana::shell {
namespace {

using ::testing::StartsWith;

TEST(SnapshotJson, EveryStatusHasTheSixStringMembersInOrder) {
  struct Case {
    RuntimeSnapshot s;
    std::string json;
  };
  // A default snapshot reads "starting" with five empty strings. Quotes and line breaks inside a
  // member come out escaped as \" and \n.
  const Case cases[] = {
      {{}, R"({"status":"starting","base_url":"","token":"","version":"","error":"","error_code":""})"},
      {{"ready", "http://127.0.0.1:80", "ab", "", "", ""},
       R"({"status":"ready","base_url":"http://127.0.0.1:80","token":"ab","version":"","error":"","error_code":""})"},
      {{"failed", "", "", "0.4.0", "Say \"no\"\n", "LOCAL_SERVICE_STOPPED"},
       R"({"status":"failed","base_url":"","token":"","version":"0.4.0","error":"Say \"no\"\n",)"
       R"("error_code":"LOCAL_SERVICE_STOPPED"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json(c.s), c.json);
}

struct Commands : support::ScriptedApp {
  Commands() { begin_save_grants_of(kDocument); }
  // What the save dialog of the current document grants.
  static void grant(const std::string& path) { ASSERT_TRUE(grant_save_path(path, kDocument)); }
  static constexpr uint64_t kDocument = 7;

  // A name the handler does not know gives no reply. run expects a reply and otherwise falls back
  // to an empty one, so the test still checks its fields.
  CommandReply run(std::string_view name, std::string_view args) {
    auto r = command_handler(app, name, args);
    EXPECT_TRUE(r.has_value()) << name;
    return r.value_or(CommandReply{});
  }

  // The save_xlsx arguments for `path` and a byte list.
  static std::string save_args(const std::string& path, const std::string& bytes = "[80,75,3,4]") {
    // dump() turns the path into a quoted, escaped JSON string. bytes is pasted in as raw JSON
    // text, so cases can pass malformed lists.
    return R"({"path":)" + nlohmann::json(path).dump() + R"(,"bytes":)" + bytes + "}";
  }
  std::vector<std::string> folder_entries() {
    std::vector<std::string> out;
    // Names are sorted so folder contents compare the same whatever the directory order.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Commands, DispatchIsByExactName) {
  // Matching is exact: a change of case, a trailing blank, a prefixed form and the empty name all
  // miss.
  for (const char* name : {"Desktop_runtime", "desktop_runtime ", "plugin:dialog|save", ""})
    EXPECT_FALSE(command_handler(app, name, "{}").has_value()) << name;

  CommandReply r = run("desktop_runtime", "{}");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, R"({"status":"starting","base_url":"","token":"","version":"","error":"","error_code":""})");
}

TEST_F(Commands, RestartKillsTheServiceAndStartsOverWithANewToken) {
  start_local_service(app);
  launcher.starts[0].out(R"(TOVANA_DESKTOP_READY {"address":"127.0.0.1:7","version":"0.4.0"})" "\n");
  std::string old_token = snap().token;
  ASSERT_EQ(snap().status, kStatusReady);

  CommandReply r = run("restart_local_service", "{}");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  // The restart kills the first start once and launches a second. The snapshot stays "starting"
  // until the new start reports ready with a new token.
  EXPECT_EQ(*launcher.starts[0].kills, 1);
  ASSERT_EQ(launcher.starts.size(), 2u);
  EXPECT_EQ(run("desktop_runtime", "null").text,
            R"({"status":"starting","base_url":"","token":"","version":"","error":"","error_code":""})");
  launcher.starts[1].out(R"(TOVANA_DESKTOP_READY {"address":"127.0.0.1:8","version":"0.4.0"})" "\n");
  EXPECT_EQ(snap().status, kStatusReady);
  EXPECT_NE(snap().token, old_token);
  // The killed service's end belongs to the old start.
  launcher.starts[0].end();
  EXPECT_EQ(snap().status, kStatusReady);
}

TEST_F(Commands, SaveXlsxArgumentsAreCheckedBeforeAnythingIsWritten) {
  const std::string target = tmp.sub("out.xlsx");
  grant(target);
  const std::string quoted = nlohmann::json(target).dump();
  // Each case breaks one rule. The arguments may not be an object, or a member may be missing. The
  // path may not be a string. bytes may not be a list of integers 0 to 255, for example 256, -1,
  // 1.0, 1e2, an integer too big for 64 bits, or another type. A member may appear twice, or text
  // may follow the object.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"("x")",
      R"({"bytes":[1]})",
      R"({"path":)" + quoted + "}",
      R"({"path":7,"bytes":[1]})",
      R"({"path":null,"bytes":[1]})",
      R"({"path":[)" + quoted + R"(],"bytes":[1]})",
      save_args(target, R"("UEsDBA==")"),
      save_args(target, R"({"0":1})"),
      save_args(target, "[1,256]"),
      save_args(target, "[1,-1]"),
      save_args(target, "[1,1.0]"),
      save_args(target, "[1,1e2]"),
      save_args(target, R"([1,"2"])"),
      save_args(target, "[1,true]"),
      save_args(target, "[1,null]"),
      save_args(target, "[1,[2]]"),
      save_args(target, "[1,{}]"),
      save_args(target, "[1,18446744073709551617]"),
      R"({"path":)" + quoted + R"(,"path":"b.xlsx","bytes":[1]})",
      R"({"path":)" + quoted + R"(,"bytes":[1],"bytes":[2]})",
      save_args(target, "[1]") + "x",
  };
  for (const std::string& args : cases) {
    SCOPED_TRACE(args);
    CommandReply r = run("save_xlsx", args);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.text, StartsWith("invalid arguments for command save_xlsx: "));
  }
  // No rejected call left any file behind.
  EXPECT_TRUE(folder_entries().empty());

  // Members beyond the two are ignored, whatever they hold.
  CommandReply r = run("save_xlsx", R"({"extra":{"path":1,"bytes":"x"},"bytes":[0,255],"path":)" + nlohmann::json(target).dump() + "}");
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  // Bytes 0 and 255, the ends of the allowed range, are written as raw bytes.
  EXPECT_EQ(support::read_text(target), std::string("\x00\xFF", 2));
}

TEST_F(Commands, SaveXlsxPathTable) {
  struct Case {
    std::string name;
    bool saved;
  };
  // Only a final ".xlsx" in any case is accepted, and ".xlsx" alone counts. A trailing blank, a
  // further extension, a missing dot or a look-alike non-ASCII letter is refused.
  const Case cases[] = {
      {"a.xlsx", true},     {"b.XLSX", true},          {"c.Xlsx", true},     {"d .xlsx", true},
      {".xlsx", true},      {"e.xls", false},          {"f.xlsx.bak", false}, {"g", false},
      {"h.xlsx ", false},   {"i.\xC3\x97lsx", false},  {"xlsx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.sub(c.name);
    grant(path);
    CommandReply r = run("save_xlsx", save_args(path));
    EXPECT_EQ(r.ok, c.saved) << r.text;
    if (c.saved) {
      EXPECT_EQ(support::read_text(path), "PK\x03\x04");
    } else {
      EXPECT_EQ(r.text, "Tovana exports must use the .xlsx extension.");
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  // Only the saved files are there: no temporary file stays behind.
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{".xlsx", "a.xlsx", "b.XLSX", "c.Xlsx", "d .xlsx"}));
}

TEST_F(Commands, SaveXlsxWritesEmptyFilesReplacesWholeAndReportsFailuresPlainly) {
  const std::string target = tmp.sub("report.xlsx");
  grant(target);
  // An empty byte list still creates the file, with no content.
  ASSERT_TRUE(run("save_xlsx", save_args(target, "[]")).ok);
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(support::read_text(target), "");

  // A replaced file is readable by its owner only, whatever it allowed before.
  support::write_text(target, std::string(10000, 'o'));
  // Opening the mode up before the save shows that the replacement ends at 0600 rather than
  // keeping the old mode.
  support::set_mode(target, 0644);
  grant(target);
  ASSERT_TRUE(run("save_xlsx", save_args(target, "[65,66]")).ok);
  EXPECT_EQ(support::read_text(target), "AB");
  support::expect_mode(target, 0600);

  for (const std::string& path : {tmp.sub("missing/x.xlsx"), tmp.path() + "/", tmp.sub("dir.xlsx")}) {
    if (path == tmp.sub("dir.xlsx")) std::filesystem::create_directory(path);
    grant(path);
    CommandReply r = run("save_xlsx", save_args(path));
    EXPECT_FALSE(r.ok);
    // A path ending in "/" has no .xlsx name and fails the extension check. A missing parent
    // folder and a directory named dir.xlsx pass that check but fail in the write.
    EXPECT_EQ(r.text, path.back() == '/' ? "Tovana exports must use the .xlsx extension."
                                         : "Tovana could not save the Excel file.");
  }
  // A NUL inside the path would otherwise save to "trunc".
  CommandReply r = run("save_xlsx", save_args(tmp.sub("trunc\\u0000.xlsx")));
  EXPECT_EQ(r.text, "Tovana could not save the Excel file.");
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"dir.xlsx", "report.xlsx"}));
}

#ifndef _WIN32  // a file size limit stands for the full disk; Windows has none to set
TEST_F(Commands, SaveXlsxWriteFailingHalfWayLeavesTheOldFileIntact) {
  const std::string target = tmp.sub("turnout.xlsx");
  support::write_text(target, "old workbook");
  grant(target);
  // A file size limit makes the write stop part-way, as a full disk does.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 4096 bytes is below the 100000 bytes written, so the write stops part-way. SIGXFSZ is ignored
  // so the process keeps running and the write just fails.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Status s = save_xlsx(target, std::string(100000, 'n'));
  // The limit and the handler are restored before any assertion can end the test early.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Tovana could not save the Excel file.");
  EXPECT_EQ(support::read_text(target), "old workbook");
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"turnout.xlsx"}));
}
#endif

TEST_F(Commands, SaveXlsxWritesOnlyAPathTheSaveDialogGrantedAndOnlyOnce) {
  const std::string target = tmp.sub("voters.xlsx");
  // Paths that do not name the file a dialog showed are refused even when granted.
  for (const std::string& path : {std::string("voters.xlsx"), std::string("./voters.xlsx"), tmp.sub("../voters.xlsx"),
                                  tmp.sub("./voters.xlsx"), tmp.sub("sub/../voters.xlsx")}) {
    SCOPED_TRACE(path);
    grant(path);
    CommandReply r = run("save_xlsx", save_args(path));
    EXPECT_FALSE(r.ok);
  }
  // A path no dialog answered, and one that differs from the answer only in case.
  grant(target);
  // Grants match exactly: another name, a change of case and a doubled separator are all refused.
  for (const std::string& path : {tmp.sub("other.xlsx"), tmp.sub("Voters.xlsx"), tmp.path() + "//voters.xlsx"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(run("save_xlsx", save_args(path)).text, "Tovana could not save the Excel file.");
  }
  EXPECT_TRUE(folder_entries().empty());

  [[maybe_unused]] support::WideUmask wide;
  CommandReply r = run("save_xlsx", save_args(target));
  ASSERT_TRUE(r.ok) << r.text;
  support::expect_mode(target, 0600);
  // A grant allows a single save. A second write to the same path is refused, and the first
  // content stays.
  EXPECT_EQ(run("save_xlsx", save_args(target, "[1]")).text, "Tovana could not save the Excel file.");
  EXPECT_EQ(support::read_text(target), "PK\x03\x04");
}

}  // namespace
}  // namespace tovana::shell
