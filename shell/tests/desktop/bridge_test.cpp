// The native end of the page bridge and the plugin commands, with scripted dialogs, an opener
// that records, and real files for the save dialog's checks.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "core/page_bridge.h"
#include "core/plugins.h"
#include "core/save_grants.h"

namespace fs = std::filesystem;
using namespace tovana;
using namespace tovana::shell;
using nlohmann::json;

namespace {

// Two documents' names, as their scripts would choose them, and the head of an envelope of the first.
#define DOC_A "0123456789abcdef0123456789abcdef"
// The DOC_A macro lets the same name be pasted into string literals such as HEAD, while kDocA
// serves calls.
constexpr std::string_view kDocA = DOC_A;
constexpr std::string_view kDocB = "fedcba9876543210fedcba9876543210";
// HEAD opens an envelope with the nonce and the first document. Tests append cmd, args and the
// closing brace.
#define HEAD R"({"nonce":"n0nce","document":")" DOC_A R"(",)"

// Answers each dialog with the next scripted answer, at once.
struct ScriptedDialogs : platform::Dialogs {
  // Each queue is read front first. A test must push one answer for every dialog of that kind its
  // call will open.
  std::deque<std::optional<platform::SaveChoice>> saves;
  std::deque<std::vector<std::string>> opens;
  std::deque<bool> answers;
  std::vector<platform::SaveRequest> save_requests;
  std::vector<platform::OpenRequest> open_requests;
  std::vector<std::string> questions;
  std::vector<std::string> messages;
  // When set, the next save dialog stays open until the test answers it through `open_save`.
  bool hold_save = false;
  // Holds the completion of a held save dialog, so the test can answer it later.
  std::function<void(std::optional<platform::SaveChoice>)> open_save;

  void save(const platform::SaveRequest& r, std::function<void(std::optional<platform::SaveChoice>)> done) override {
    save_requests.push_back(r);
    // The hold applies to one dialog only.
    if (hold_save) {
      hold_save = false;
      open_save = std::move(done);
      return;
    }
    auto a = saves.front();
    saves.pop_front();
    done(a);
  }
  void open(const platform::OpenRequest& r, std::function<void(std::vector<std::string>)> done) override {
    open_requests.push_back(r);
    auto a = opens.front();
    opens.pop_front();
    done(a);
  }
  void message(const std::string&, const std::string& text, std::function<void()> done) override {
    messages.push_back(text);
    done();
  }
  void ask(const std::string&, const std::string& text, std::function<void(bool)> done) override {
    questions.push_back(text);
    bool a = answers.front();
    answers.pop_front();
    done(a);
  }
};

// Records each URL it is asked to open and always reports success.
struct RecordingOpener : platform::Opener {
  std::vector<std::string> opened;
  Status open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = build_context();
    ASSERT_TRUE(ctx.ok());
    // Records each command name and its raw argument text. It answers only desktop_runtime and
    // save_xlsx, with fixed replies, and returns nullopt for every other name.
    bridge_ = std::make_unique<PageBridge>(
        ctx->permissions,
        [this](std::string_view name, std::string_view args) -> std::optional<AppCommandReply> {
          app_calls_.emplace_back(std::string(name), std::string(args));
          if (name == "desktop_runtime") return AppCommandReply{true, R"({"status":"starting"})"};
          if (name == "save_xlsx") return AppCommandReply{false, "Tovana could not save the Excel file."};
          return std::nullopt;
        },
        "n0nce");
    // The window's inner size is fixed at 1180 by 760. Restart counts its calls and always fails
    // with "exec failed", and exit records its code.
    register_plugin_commands(*bridge_, PluginDeps{dialogs_, opener_, ctx->permissions,
                                                  [] { return std::pair<int, int>{1180, 760}; },
                                                  [this] {
                                                    ++restarts_;
                                                    return Status(Error("exec failed"));
                                                  },
                                                  [this](int code) { exit_code_ = code; }});
    // A folder for this process holds the real files that the save dialog checks for existence.
    dir_ = fs::temp_directory_path() / ("tovana-bridge-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds an envelope from nonce, document, cmd and args and hands it to the bridge. The dialogs
  // here answer at once, so the reply must arrive exactly once before handle returns.
  json call(const std::string& cmd, const json& args = json::object(), bool trusted = true,
            const std::string& nonce = "n0nce", std::string_view document = kDocA) {
    std::string answer;
    int replies = 0;
    const json envelope = {{"nonce", nonce}, {"document", document}, {"cmd", cmd}, {"args", args}};
    bridge_->handle(envelope.dump(), trusted, [&](std::string a) {
      answer = std::move(a);
      ++replies;
    });
    EXPECT_EQ(replies, 1) << cmd;
    return json::parse(answer);
  }
  // A piece is "~nonce~document~transfer~index~more~text". Here more is 1 while pieces follow and
  // 0 on the last.
  json send_piece(std::string_view nonce, std::string_view document, int transfer, int index, bool more,
                  std::string_view text) {
    std::string answer;
    bridge_->handle(fmt::format("~{}~{}~{}~{}~{}~{}", nonce, document, transfer, index, more ? 1 : 0, text), true,
                    [&](std::string a) { answer = std::move(a); });
    return json::parse(answer);
  }
  // Every reply is either {ok:true, value} or {ok:false, error}.
  static json ok(const json& v) { return {{"ok", true}, {"value", v}}; }
  static json err(const std::string& e) { return {{"ok", false}, {"error", e}}; }

  ScriptedDialogs dialogs_;
  RecordingOpener opener_;
  std::unique_ptr<PageBridge> bridge_;
  std::vector<std::pair<std::string, std::string>> app_calls_;
  int restarts_ = 0;
  int exit_code_ = -1;
  fs::path dir_;
};

TEST_F(Bridge, CallsFromAnotherDocumentOrWithoutTheNonceAreRefused) {
  // Every refusal carries this same text, whichever check failed.
  const json refused = err("This document may not use the desktop bridge.");
  EXPECT_EQ(call("desktop_runtime", {}, /*trusted=*/false), refused);
  EXPECT_EQ(call("desktop_runtime", {}, true, "guess"), refused);
  EXPECT_EQ(call("desktop_runtime", {}, true, ""), refused);
  // An empty document name is refused too.
  EXPECT_EQ(call("desktop_runtime", {}, true, "n0nce", ""), refused);
  std::string answer;
  // Refused as well: text that is not JSON, a non-object, missing nonce or document, a repeated
  // nonce key, a malformed or repeated document, trailing text, a bad escape, a leading zero and a
  // trailing comma.
  for (const char* junk : {"", "not json", "[]", R"({"cmd":"desktop_runtime"})",
                           R"({"nonce":"guess","nonce":"n0nce","cmd":"desktop_runtime"})",
                           R"({"nonce":"n0nce","cmd":"desktop_runtime","args":{}})",
                           R"({"nonce":"n0nce","document":"x","cmd":"desktop_runtime","args":{}})",
                           HEAD R"("document":"fedcba9876543210fedcba9876543210","cmd":"desktop_runtime"})",
                           HEAD R"("cmd":"desktop_runtime","args":{}} x)",
                           HEAD R"("cmd":"desktop_runtime","args":{"a":"\q"}})",
                           HEAD R"("cmd":"desktop_runtime","args":{"a":01}})",
                           HEAD R"("cmd":"desktop_runtime","args":{"a":[1,]}})"}) {
    bridge_->handle(junk, true, [&](std::string a) { answer = std::move(a); });
    EXPECT_EQ(json::parse(answer), refused) << junk;
  }
  // No refused envelope reaches the application handler.
  EXPECT_TRUE(app_calls_.empty());
}

TEST_F(Bridge, ApplicationCommandsPassTheirAnswersThrough) {
  EXPECT_EQ(call("desktop_runtime"), ok({{"status", "starting"}}));
  EXPECT_EQ(call("save_xlsx", {{"path", "/x.xlsx"}, {"bytes", json::array()}}),
            err("Tovana could not save the Excel file."));
  ASSERT_EQ(app_calls_.size(), 2u);
  // The application handler receives the arguments as JSON text.
  EXPECT_EQ(json::parse(app_calls_[1].second), (json{{"path", "/x.xlsx"}, {"bytes", json::array()}}));
}

TEST_F(Bridge, DeepEnvelopesAreRefusedWhileReading) {
  // Builds depth opening brackets followed by depth closing ones.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto send = [&](const std::string& cmd, const std::string& args) {
    std::string answer;
    bridge_->handle(HEAD R"("cmd":")" + cmd + R"(","args":{"a":)" + args + "}}", true,
                    [&](std::string a) { answer = std::move(a); });
    return json::parse(answer);
  };
  // The envelope and the arguments' object are two of the 64 levels.
  for (const char* cmd : {"desktop_runtime", "plugin:dialog|message", "plugin:updater|check"}) {
    // 63 arrays plus the envelope and the arguments' object make 65 levels, which is refused,
    // while 62 makes exactly 64, which is allowed.
    for (int depth : {63, 100000}) {
      SCOPED_TRACE(fmt::format("{} {}", cmd, depth));
      EXPECT_EQ(send(cmd, nested(depth)),
                err(fmt::format("invalid arguments for command {}: the arguments are nested too deeply", cmd)));
    }
  }
  EXPECT_TRUE(app_calls_.empty());
  EXPECT_EQ(send("desktop_runtime", nested(62)), ok({{"status", "starting"}}));
  // At depth 62 the plugin gets as far as reading its arguments and only then fails, on the
  // missing message.
  EXPECT_EQ(send("plugin:dialog|message", nested(62)),
            err("Command plugin:dialog|message needs the text message."));
  // Without the nonce before the depth is reached, nothing tells it is a call of the pages.
  std::string answer;
  const std::string after = R"(,"nonce":"n0nce","document":")" DOC_A R"(","cmd":"desktop_runtime"})";
  // The arguments come before the nonce here, so the depth limit is hit first and the generic
  // refusal is given rather than the depth error.
  bridge_->handle(R"({"args":)" + nested(100000) + after, true, [&](std::string a) { answer = std::move(a); });
  EXPECT_EQ(json::parse(answer), err("This document may not use the desktop bridge."));
}

TEST_F(Bridge, ApplicationCommandsGetTheArgumentsTextAsSent) {
  const std::string args = R"({ "path" : "/x.xlsx", "bytes" : [ 80, 75 ] , "z": "\u00e9" })";
  bridge_->handle(HEAD R"("cmd":"save_xlsx","args":)" + args + "}", true, [](std::string) {});
  ASSERT_EQ(app_calls_.size(), 1u);
  EXPECT_EQ(app_calls_[0].second, args);
}

TEST_F(Bridge, LongEnvelopesArriveInPiecesInOrder) {
  const std::string envelope = HEAD R"("cmd":"save_xlsx","args":{"path":"/v.xlsx","bytes":[80,75,3,4]}})";
  auto piece = [&](const std::string& nonce, int transfer, int index, bool more, std::string_view text) {
    return send_piece(nonce, kDocA, transfer, index, more, text);
  };
  const std::string_view e(envelope);
  // Two transfers at once, each put together in its own order.
  EXPECT_EQ(piece("n0nce", 1, 0, true, e.substr(0, 30)), ok(nullptr));
  EXPECT_EQ(piece("n0nce", 2, 0, true, e.substr(0, 10)), ok(nullptr));
  EXPECT_EQ(piece("n0nce", 1, 1, false, e.substr(30)), err("Tovana could not save the Excel file."));
  EXPECT_EQ(piece("n0nce", 2, 1, false, e.substr(10)), err("Tovana could not save the Excel file."));
  ASSERT_EQ(app_calls_.size(), 2u);
  EXPECT_EQ(app_calls_[0].second, R"({"path":"/v.xlsx","bytes":[80,75,3,4]})");
  EXPECT_EQ(app_calls_[1].second, app_calls_[0].second);

  const json incomplete = err("The bridge call arrived incomplete.");
  EXPECT_EQ(piece("n0nce", 3, 0, true, e.substr(0, 30)), ok(nullptr));
  // Skipping index 1 drops the whole transfer, so the late index 1 finds nothing to continue.
  EXPECT_EQ(piece("n0nce", 3, 2, false, e.substr(30)), incomplete);  // a piece left out
  EXPECT_EQ(piece("n0nce", 3, 1, false, e.substr(30)), incomplete);  // the transfer is gone
  // A transfer whose first piece has index 1 has no start.
  EXPECT_EQ(piece("n0nce", 4, 1, false, e), incomplete);
  // Pieces without the nonce, or from another document, are not kept.
  const json refused = err("This document may not use the desktop bridge.");
  // A refused piece is not kept, so the next piece of transfer 5 has nothing to continue.
  EXPECT_EQ(piece("guess", 5, 0, true, e), refused);
  EXPECT_EQ(piece("n0nce", 5, 1, false, ""), incomplete);
  // Malformed headers are refused: a missing text field, a transfer that is not a number or is
  // empty, more set to 2, an empty document, uppercase hex, or a 31-character name.
  for (const char* junk : {"~n0nce~" DOC_A "~1~0~1", "~n0nce~" DOC_A "~x~0~1~{}", "~n0nce~" DOC_A "~1~0~2~{}",
                           "~n0nce~" DOC_A "~~0~0~{}", "~n0nce~~1~0~0~{}",
                           "~n0nce~0123456789ABCDEF0123456789ABCDEF~1~0~0~{}",
                           "~n0nce~0123456789abcdef0123456789abcde~1~0~0~{}"}) {
    std::string answer;
    bridge_->handle(junk, true, [&](std::string a) { answer = std::move(a); });
    EXPECT_EQ(json::parse(answer), refused) << junk;
  }
  std::string answer;
  // From an untrusted page, even a complete single piece is refused.
  bridge_->handle(fmt::format("~n0nce~{}~6~0~0~{}", kDocA, envelope), false,
                  [&](std::string a) { answer = std::move(a); });
  EXPECT_EQ(json::parse(answer), refused);
  EXPECT_EQ(app_calls_.size(), 2u);
}

// The envelope of a save call as the script of `document` sends it.
std::string save_envelope(std::string_view document) {
  // The doubled braces are literal braces for fmt.
  return fmt::format(
      R"({{"nonce":"n0nce","document":"{}","cmd":"save_xlsx","args":{{"path":"/v.xlsx","bytes":[80,75]}}}})", document);
}

TEST_F(Bridge, UnfinishedLongCallsEndWithTheirDocument) {
  const std::string a = save_envelope(kDocA), b = save_envelope(kDocB);
  const json incomplete = err("The bridge call arrived incomplete.");
  const json saved = err("Tovana could not save the Excel file.");  // what the scripted save_xlsx answers
  // A starts a long call and leaves; B starts one under the same number; A comes back and goes on.
  // A's piece does not continue B's call, and B's is over too once A took over again.
  EXPECT_EQ(send_piece("n0nce", kDocA, 1, 0, true, a.substr(0, 40)), ok(nullptr));
  EXPECT_EQ(send_piece("n0nce", kDocB, 1, 0, true, b.substr(0, 40)), ok(nullptr));
  EXPECT_EQ(send_piece("n0nce", kDocA, 1, 1, false, a.substr(40)), incomplete);
  EXPECT_EQ(send_piece("n0nce", kDocB, 1, 1, false, b.substr(40)), incomplete);
  // A load ends what the document left, before the next one says anything.
  EXPECT_EQ(send_piece("n0nce", kDocB, 2, 0, true, b.substr(0, 40)), ok(nullptr));
  bridge_->document_loaded();
  EXPECT_EQ(send_piece("n0nce", kDocB, 2, 1, false, b.substr(40)), incomplete);
  EXPECT_TRUE(app_calls_.empty());
  // Pieces of one document that carry a call of another are no call of the script.
  EXPECT_EQ(send_piece("n0nce", kDocB, 3, 0, false, a), err("This document may not use the desktop bridge."));
  EXPECT_TRUE(app_calls_.empty());
  // A document's own calls, whole or in pieces, go on as before.
  EXPECT_EQ(send_piece("n0nce", kDocB, 4, 0, true, b.substr(0, 40)), ok(nullptr));
  // A whole call between two pieces leaves the open transfer intact.
  EXPECT_EQ(call("desktop_runtime", json::object(), true, "n0nce", kDocB), ok({{"status", "starting"}}));
  EXPECT_EQ(send_piece("n0nce", kDocB, 4, 1, false, b.substr(40)), saved);
  // The two calls are the desktop_runtime call and the save that was put together.
  EXPECT_EQ(app_calls_.size(), 2u);
}

TEST_F(Bridge, UnfinishedLongCallsHoldABoundedAmount) {
  const std::string e = save_envelope(kDocA);
  // Bounds of e.size() + 10 bytes held and 3 unfinished calls. The handler answers "null" to
  // everything, so a completed call replies ok with null.
  bridge_ = std::make_unique<PageBridge>(
      PermissionTable(), [](std::string_view, std::string_view) { return AppCommandReply{true, "null"}; }, "n0nce",
      TransferBounds{e.size() + 10, 3});
  const json too_much =
      err("The bridge call was refused: unfinished calls already hold as much as the desktop program allows.");
  const json incomplete = err("The bridge call arrived incomplete.");
  EXPECT_EQ(send_piece("n0nce", kDocA, 1, 0, true, e.substr(0, e.size() - 20)), ok(nullptr));
  EXPECT_EQ(send_piece("n0nce", kDocA, 2, 0, true, e.substr(0, 20)), ok(nullptr));
  // Past the bound in text: refused, and that call's text is let go.
  EXPECT_EQ(send_piece("n0nce", kDocA, 2, 1, true, e.substr(20, 20)), too_much);
  EXPECT_EQ(send_piece("n0nce", kDocA, 2, 2, false, e.substr(40)), incomplete);
  // With transfer 2 dropped, e.size() - 20 + 31 is e.size() + 11, one byte over. A piece of 30
  // bytes would have fit.
  EXPECT_EQ(send_piece("n0nce", kDocA, 3, 0, true, e.substr(0, 31)), too_much);
  // Past the bound in calls.
  EXPECT_EQ(send_piece("n0nce", kDocA, 3, 0, true, e.substr(0, 10)), ok(nullptr));
  EXPECT_EQ(send_piece("n0nce", kDocA, 4, 0, true, ""), ok(nullptr));
  // Transfers 1, 3 and 4 are open, so a fourth unfinished call is refused even though it holds no
  // text.
  EXPECT_EQ(send_piece("n0nce", kDocA, 5, 0, true, ""), too_much);
  // Calls within the bounds complete; what they held is free again.
  EXPECT_EQ(send_piece("n0nce", kDocA, 1, 1, false, e.substr(e.size() - 20)), ok(nullptr));
  // After transfer 1 completes, only 10 bytes of transfer 3 are held. Adding e.size() - 10 reaches
  // exactly e.size(), which fits.
  EXPECT_EQ(send_piece("n0nce", kDocA, 5, 0, true, e.substr(0, e.size() - 10)), ok(nullptr));
  // Another document starts with nothing held.
  bridge_->document_loaded();
  EXPECT_EQ(send_piece("n0nce", kDocB, 1, 0, false, save_envelope(kDocB)), ok(nullptr));
  for (int t = 2; t <= 4; ++t) EXPECT_EQ(send_piece("n0nce", kDocB, t, 0, true, "{"), ok(nullptr)) << t;
}

TEST_F(Bridge, SaveGrantsEndWithTheirDocument) {
  const json opts = {{"options", json::object()}};
  const std::string path = (dir_ / "voters.xlsx").string();
  auto choose = [&](std::string_view document) {
    // A filter index of -1 means no filter was chosen, and the chosen path already ends in .xlsx.
    dialogs_.saves.push_back(platform::SaveChoice{path, -1});
    return call("plugin:dialog|save", opts, true, "n0nce", document);
  };
  // The document that asked may use its grant while it speaks on; a reload or another document ends it.
  EXPECT_EQ(choose(kDocA), ok(path));
  EXPECT_EQ(call("desktop_runtime"), ok({{"status", "starting"}}));
  // take_save_grant uses up the grant, so the document asks again before the reload.
  EXPECT_TRUE(take_save_grant(path));
  EXPECT_EQ(choose(kDocA), ok(path));
  bridge_->document_loaded();
  EXPECT_FALSE(take_save_grant(path));
  EXPECT_EQ(choose(kDocA), ok(path));
  // A call from another document ends the grant the first one held.
  EXPECT_EQ(call("desktop_runtime", json::object(), true, "n0nce", kDocB), ok({{"status", "starting"}}));
  EXPECT_FALSE(take_save_grant(path));
  // A dialog still open when its document goes grants nothing when it is answered.
  dialogs_.hold_save = true;
  std::optional<json> answer;
  bridge_->handle(json{{"nonce", "n0nce"}, {"document", kDocA}, {"cmd", "plugin:dialog|save"}, {"args", opts}}.dump(),
                  true, [&](std::string a) { answer = json::parse(a); });
  ASSERT_TRUE(dialogs_.open_save);
  bridge_->document_loaded();
  dialogs_.open_save(platform::SaveChoice{path, -1});
  // Answered after the load, the dialog replies null as if cancelled.
  EXPECT_EQ(answer, ok(nullptr));
  EXPECT_FALSE(take_save_grant(path));
}

TEST_F(Bridge, CommandsOutsideThePermissionTableNeverRun) {
  for (const char* cmd : {"plugin:window|set_size", "plugin:shell|spawn", "plugin:opener|open_path",
                          "plugin:dialog|ask", "Desktop_Runtime"}) {
    // Each refusal names the command. Names are matched exactly, so "Desktop_Runtime" is not
    // desktop_runtime.
    EXPECT_EQ(call(cmd, {{"path", "/etc/passwd"}}), err(fmt::format("Command {} is not allowed.", cmd)));
  }
  EXPECT_TRUE(app_calls_.empty());
  EXPECT_TRUE(opener_.opened.empty());
  // Granted, but nothing here implements it.
  EXPECT_EQ(call("plugin:app|version"), err("Command plugin:app|version is not available."));
  // Arguments that are not an object are refused before any command runs.
  bridge_->handle(HEAD R"("cmd":"desktop_runtime","args":[1]})", true, [](std::string a) {
    EXPECT_EQ(json::parse(a)["ok"], false);
  });
  EXPECT_TRUE(app_calls_.empty());
}

TEST_F(Bridge, SaveDialogAddsTheFilterExtensionAndAsksBeforeReplacing) {
  const json opts = {{"options",
                      {{"defaultPath", "tovana-voters.xlsx"},
                       {"filters", {{{"name", "Excel workbook"}, {"extensions", json::array({"xlsx"})}}}}}}};
  const std::string fresh = (dir_ / "register").string();
  // The second value is the chosen filter's index. With 0, the first filter's "xlsx" is added to
  // the extensionless name.
  dialogs_.saves.push_back(platform::SaveChoice{fresh, 0});
  EXPECT_EQ(call("plugin:dialog|save", opts), ok(fresh + ".xlsx"));
  // The answer is what save_xlsx may write, once.
  EXPECT_TRUE(take_save_grant(fresh + ".xlsx"));
  EXPECT_FALSE(take_save_grant(fresh + ".xlsx"));
  EXPECT_FALSE(take_save_grant(fresh));
  ASSERT_EQ(dialogs_.save_requests.size(), 1u);
  EXPECT_EQ(dialogs_.save_requests[0].default_path, "tovana-voters.xlsx");
  EXPECT_EQ(dialogs_.save_requests[0].filters[0].extensions, std::vector<std::string>{"xlsx"});
  EXPECT_TRUE(dialogs_.questions.empty());

  // An existing file: "no" opens the dialog again on the same name, "yes" takes it.
  const std::string existing = (dir_ / "old.XLSX").string();
  std::ofstream(existing) << "old";
  dialogs_.saves.push_back(platform::SaveChoice{existing, 0});
  // After "no", the dialog opens again with the existing path as its default, and the second pick
  // is answered "yes".
  dialogs_.answers.push_back(false);
  dialogs_.saves.push_back(platform::SaveChoice{existing, 0});
  dialogs_.answers.push_back(true);
  EXPECT_EQ(call("plugin:dialog|save", opts), ok(existing));
  ASSERT_EQ(dialogs_.questions.size(), 2u);
  // The question names the file in curly quotes.
  EXPECT_NE(dialogs_.questions[0].find("\u201cold.XLSX\u201d already exists"), std::string::npos);
  EXPECT_EQ(dialogs_.save_requests.back().default_path, existing);
  EXPECT_TRUE(take_save_grant(existing));
  EXPECT_FALSE(take_save_grant(existing));  // the "no" granted nothing

  // No filter selected: the first one's extension.
  dialogs_.saves.push_back(platform::SaveChoice{(dir_ / "plain").string(), -1});
  // With no filter chosen, the first filter's extension is added.
  EXPECT_EQ(call("plugin:dialog|save", opts), ok((dir_ / "plain.xlsx").string()));
  // The new name does not exist yet, so no question is asked.
  EXPECT_EQ(dialogs_.questions.size(), 2u);

  dialogs_.saves.push_back(std::nullopt);
  // A cancelled dialog replies null.
  EXPECT_EQ(call("plugin:dialog|save", opts), ok(nullptr));
  // A filters option that is not an array is refused.
  EXPECT_EQ(call("plugin:dialog|save", {{"options", {{"filters", "xlsx"}}}})["ok"], false);
}

TEST(SaveExtension, Table) {
  const platform::FileFilter xlsx{"Excel workbook", {"xlsx"}};
  const platform::FileFilter backup{"Tovana encrypted backup", {"tovana-backup"}};
  const platform::FileFilter any{"All", {"*"}};
  struct Case {
    const char* path;
    const platform::FileFilter* filter;
    const char* want;
  } cases[] = {
      {"/d/voters", &xlsx, "/d/voters.xlsx"},
      {"/d/voters.xlsx", &xlsx, "/d/voters.xlsx"},
      {"/d/voters.XLSX", &xlsx, "/d/voters.XLSX"},
      {"/d/voters.xls", &xlsx, "/d/voters.xls.xlsx"},
      {"/d/voters.", &xlsx, "/d/voters.xlsx"},
      {"/d/.xlsx", &xlsx, "/d/.xlsx.xlsx"},
      {"/d/ws", &backup, "/d/ws.tovana-backup"},
      {"/d/ws.backup", &backup, "/d/ws.backup.tovana-backup"},
      {"/d/anything", &any, "/d/anything"},
      {"/d/none", nullptr, "/d/none"},
  };
  // The extension is compared case-insensitively, as a whole suffix after a dot. ".xls" still gets
  // ".xlsx" added, a trailing dot is not doubled, and a bare ".xlsx" is taken as the name. The "*"
  // filter and a null filter leave the path unchanged.
  for (const auto& c : cases) EXPECT_EQ(with_filter_extension(c.path, c.filter), c.want) << c.path;
}

TEST_F(Bridge, OpenDialogShapesItsAnswer) {
  dialogs_.opens.push_back({"/d/a.tovana-backup"});
  dialogs_.opens.push_back({"/d/a", "/d/b"});
  dialogs_.opens.push_back({});
  // One chosen path comes back as a string, several as an array, and none as null.
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", false}, {"directory", false}}}}),
            ok("/d/a.tovana-backup"));
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", true}}}}), ok(json::array({"/d/a", "/d/b"})));
  EXPECT_EQ(call("plugin:dialog|open"), ok(nullptr));
  // The multiple option reaches the dialog request.
  EXPECT_TRUE(dialogs_.open_requests[1].multiple);
  // A multiple option that is not a boolean is refused.
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", "yes"}}}})["ok"], false);
}

TEST_F(Bridge, QuestionsMessagesOpenerProcessAndResources) {
  dialogs_.answers = {true, false};
  EXPECT_EQ(call("plugin:dialog|confirm", {{"message", "Restore this backup?"}}), ok(true));
  EXPECT_EQ(call("plugin:dialog|confirm", {{"message", "Restore this backup?"}}), ok(false));
  // Confirm without a message is refused.
  EXPECT_EQ(call("plugin:dialog|confirm")["ok"], false);
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "Saved."}}), ok(nullptr));
  EXPECT_EQ(dialogs_.messages, std::vector<std::string>{"Saved."});

  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.org/help"}}), ok(nullptr));
  // A file: URL is refused, and so is a with option naming a program. Only the first URL was
  // opened.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}})["ok"], false);
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.org"}, {"with", "firefox"}})["ok"], false);
  EXPECT_EQ(opener_.opened, std::vector<std::string>{"https://example.org/help"});

  // The restart callback's failure text becomes the error reply.
  EXPECT_EQ(call("plugin:process|restart"), err("exec failed"));
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(call("plugin:process|exit", {{"code", 3}}), ok(nullptr));
  EXPECT_EQ(exit_code_, 3);

  // The width and height come from the inner-size callback.
  EXPECT_EQ(call("plugin:window|inner_size"), ok({{"width", 1180}, {"height", 760}}));

  // add returns an id, and closing it removes the entry. A second close of the same id fails, and
  // so does a negative id.
  uint32_t rid = bridge_->resources().add(std::make_shared<int>(7));
  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}), ok(nullptr));
  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}})["ok"], false);
  EXPECT_EQ(call("plugin:resources|close", {{"rid", -1}})["ok"], false);
  EXPECT_EQ(bridge_->resources().get(rid), nullptr);
}

TEST(BridgeScript, ChannelsAndNonce) {
  // Only the prefix followed by a decimal number that fits is accepted. Empty or trailing
  // non-digits, a non-string, another prefix and an overflowing number all give no id.
  EXPECT_EQ(channel_id("__tovana_channel__:12"), 12u);
  for (const json& no : {json("__tovana_channel__:"), json("__tovana_channel__:1x"), json(12), json("x:1"),
                         json("__tovana_channel__:99999999999999999999")}) {
    EXPECT_FALSE(channel_id(no).has_value()) << no.dump();
  }
  // The delivery script calls __deliver only when window.tovanaBridge exists. It sends the index
  // with the message, or end:true when no message is given.
  EXPECT_EQ(channel_delivery_script(3, 0, json("a")),
            R"(window.tovanaBridge && window.tovanaBridge.__deliver(3, {"index":0,"message":"a"});)");
  EXPECT_EQ(channel_delivery_script(3, 2, std::nullopt),
            R"(window.tovanaBridge && window.tovanaBridge.__deliver(3, {"end":true,"index":2});)");
  auto a = make_bridge_nonce();
  auto b = make_bridge_nonce();
  ASSERT_TRUE(a.ok() && b.ok());
  // Each nonce is 64 characters long and differs between calls.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  PageBridge bridge(PermissionTable(), nullptr, *a);
  // The page script carries the nonce in place of its @NONCE@ marker.
  EXPECT_NE(bridge.script().find(*a), std::string::npos);
  EXPECT_EQ(bridge.script().find("@NONCE@"), std::string::npos);
}

}  // namespace
