/*
 * Tests the supervisor that launches the local service and turns what it prints into the runtime
 * snapshot. The pure helpers come first: reading the readiness line, splitting streamed output
 * into lines under a bound on the carried rest, classifying the standard error of a start that
 * ended early, formatting failure log lines and making tokens. The fixture tests then drive a
 * scripted launcher. Each start records its spec, and the test feeds it stdout, stderr and end
 * events, then reads snap() and log() to check the status, the error code and the single log line
 * for each failure. A later start supersedes an earlier one, and poisoned locks still let failures
 * be reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/commands.h"
#include "core/supervisor.h"
#include "shell_test_support.h"

namespace tovana::shell {
namespace {

using support::ScriptedLauncher;
using support::env_of;
using ::testing::HasSubstr;

// The line the service prints once it is listening: the marker, one space, then a JSON object
// holding address and version strings.
const std::string kReadyLine = R"(TOVANA_DESKTOP_READY {"address":"127.0.0.1:5123","version":"0.4.0"})";

struct Supervised : support::ScriptedApp {
  // Returns the newest launch. It is only valid after at least one start has reached the launcher.
  ScriptedLauncher::Start& last() { return launcher.starts.back(); }
};

TEST(ReadyLine, Table) {
  using K = ReadyLine::Kind;
  struct Case {
    std::string line;
    K kind;
    // The address and version are checked only for payload cases.
    std::string address = "", version = "";
  };
  const std::string big(100000, 'v');
  // The results fall into three kinds. Payload means the marker, a blank and exactly two strings,
  // given either as an object with these two keys (other keys allowed, none repeated) or as a
  // two-element array. Not_ready means no marker, a marker glued to its text, or nothing left
  // after trimming. Invalid is any other text after the marker.
  const Case cases[] = {
      {kReadyLine, K::payload, "127.0.0.1:5123", "0.4.0"},
      {"  " + kReadyLine + " \t", K::payload, "127.0.0.1:5123", "0.4.0"},
      {"\xE2\x80\x83" + kReadyLine, K::payload, "127.0.0.1:5123", "0.4.0"},  // Unicode white space
      {R"(TOVANA_DESKTOP_READY {"version":"1","extra":{"a":[1,{"b":null}]},"address":"[::1]:9"})", K::payload,
       "[::1]:9", "1"},
      {R"(TOVANA_DESKTOP_READY  { "address" : "a:1" , "version" : "" } )", K::payload, "a:1", ""},
      {R"(TOVANA_DESKTOP_READY ["h:2","v2"])", K::payload, "h:2", "v2"},
      {R"(TOVANA_DESKTOP_READY {"address":"a","version":")" + big + "\"}", K::payload, "a", big},
      {"TOVANA_DESKTOP_READY", K::not_ready},
      {"TOVANA_DESKTOP_READY{\"address\":\"a\",\"version\":\"v\"}", K::not_ready},
      {"tovana_desktop_ready {}", K::not_ready},
      {"", K::not_ready},
      {"listening", K::not_ready},
      {"TOVANA_DESKTOP_READY \r", K::not_ready},  // the blank is trimmed away with the rest
      {"TOVANA_DESKTOP_READY  ", K::not_ready},
      {"TOVANA_DESKTOP_READY not json", K::invalid},
      {R"(TOVANA_DESKTOP_READY {"address":"a"})", K::invalid},
      {R"(TOVANA_DESKTOP_READY {"version":"v"})", K::invalid},
      {R"(TOVANA_DESKTOP_READY {"address":"a","version":"v","address":"b"})", K::invalid},
      {R"(TOVANA_DESKTOP_READY {"address":"a","version":"v","x":1,"x":2})", K::invalid},
      {R"(TOVANA_DESKTOP_READY {"address":5,"version":"v"})", K::invalid},
      {R"(TOVANA_DESKTOP_READY {"address":"a","version":null})", K::invalid},
      {R"(TOVANA_DESKTOP_READY {"address":["a"],"version":"v"})", K::invalid},
      {R"(TOVANA_DESKTOP_READY {"address":"a","version":"v"} x)", K::invalid},
      {R"(TOVANA_DESKTOP_READY {"address":"a","version":"v"}{})", K::invalid},
      {R"(TOVANA_DESKTOP_READY ["a"])", K::invalid},
      {R"(TOVANA_DESKTOP_READY ["a","v","w"])", K::invalid},
      {R"(TOVANA_DESKTOP_READY ["a",1])", K::invalid},
      {R"(TOVANA_DESKTOP_READY "a")", K::invalid},
      {R"(TOVANA_DESKTOP_READY 1)", K::invalid},
  };
  for (const Case& c : cases) {
    // The trace is cut to 120 bytes so that the 100000-byte version case keeps failure output
    // short.
    SCOPED_TRACE(c.line.substr(0, 120));
    ReadyLine r = parse_ready_line(c.line);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::payload) {
      EXPECT_EQ(r.payload.address, c.address);
      EXPECT_EQ(r.payload.version, c.version);
    }
  }
}

TEST(DrainCompleteLines, SplitPartialAndOverlongLines) {
  std::string buf;
  // With no line feed yet, the text stays in buf and no line is returned.
  EXPECT_TRUE(drain_complete_lines(buf, "TOVANA_DESK").empty());
  EXPECT_TRUE(drain_complete_lines(buf, "TOP_READY {}\r").empty());
  // The "\r" before the feed is stripped, so the line joined from both chunks ends without it. Two
  // feeds in a row give an empty line.
  EXPECT_THAT(drain_complete_lines(buf, "\nsecond\n\nthi"),
              ::testing::ElementsAre("TOVANA_DESKTOP_READY {}", "second", ""));
  EXPECT_EQ(buf, "thi");
  // Only one "\r" is removed before the feed, so "\r\r\n" leaves one behind. The byte 0xFF becomes
  // U+FFFD, written as EF BF BD.
  EXPECT_THAT(drain_complete_lines(buf, "rd\xFF\r\r\n"), ::testing::ElementsAre("third\xEF\xBF\xBD\r"));
  EXPECT_EQ(buf, "");

  // A rest of exactly the bound is kept; one byte more empties the buffer and the line's tail
  // becomes a line of its own.
  std::string at_bound(kLineRestMax, 'a');
  EXPECT_TRUE(drain_complete_lines(buf, at_bound).empty());
  EXPECT_EQ(buf.size(), kLineRestMax);
  EXPECT_THAT(drain_complete_lines(buf, "\n"), ::testing::ElementsAre(at_bound));
  // At kLineRestMax + 1 bytes without a feed, the rest is dropped, so the following "tail\n" comes
  // out alone.
  EXPECT_TRUE(drain_complete_lines(buf, at_bound + "b").empty());
  EXPECT_EQ(buf, "");
  EXPECT_THAT(drain_complete_lines(buf, "tail\n"), ::testing::ElementsAre("tail"));
  // A long complete line within one chunk is whole.
  std::string long_line(3 * kLineRestMax, 'z');
  // The bound limits only the rest carried between calls. It does not limit a line completed
  // within one chunk.
  EXPECT_THAT(drain_complete_lines(buf, long_line + "\n"), ::testing::ElementsAre(long_line));
}

TEST(ClassifyStartupFailure, Table) {
  struct Case {
    std::string stderr_text;
    Failure want;
  };
  // Matching ignores case. The vault phrase wins when both phrases appear. Any token variable
  // mention means bad configuration. The 0xFF byte inside the phrase breaks the match, while one
  // after it does not. Empty or unknown text falls back to the generic start failure.
  const Case cases[] = {
      {R"({"level":"ERROR","msg":"open local vault","error":"bind local service"})", kVaultOpenFailed},
      {R"({"msg":"Bind Local Service","error":"address in use"})", kPortUnavailable},
      {R"({"msg":"TOVANA_DESKTOP_TOKEN must contain at least 32 characters"})", kServiceConfigurationInvalid},
      {"tovana_desktop_token", kServiceConfigurationInvalid},
      {"OPEN\xFFLOCAL VAULT", kServiceStartFailed},
      {"OPEN LOCAL VAULT\xFF", kVaultOpenFailed},
      {"", kServiceStartFailed},
      {R"({"msg":"create local service"})", kServiceStartFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    Failure f = classify_startup_failure(c.stderr_text);
    // Both the code and the message shown to the user must match.
    EXPECT_EQ(f.code, c.want.code);
    EXPECT_EQ(f.message, c.want.message);
  }
  EXPECT_EQ(kVaultOpenFailed.message, "Tovana could not open the encrypted local workspace.");
  EXPECT_EQ(kPortUnavailable.message, "Tovana could not reserve a private local connection.");
  EXPECT_EQ(kServiceConfigurationInvalid.message, "The local service received an invalid startup configuration.");
  EXPECT_EQ(kServiceStartFailed.message, "The Tovana local service could not finish starting.");
}

TEST(FailureLog, LineFormat) {
  EXPECT_EQ(failure_log_line(1700000000, "LOCAL_SERVICE_STOPPED"),
            "timestamp=1700000000 version=0.4.0 support_code=LOCAL_SERVICE_STOPPED\n");
  // A negative time is written as 0. The version field carries 0.4.0 even where the service
  // reported another version (see the 7.1 case below).
  EXPECT_EQ(failure_log_line(-5, "X"), "timestamp=0 version=0.4.0 support_code=X\n");
}

TEST(Token, TwoVersionFourIdsAsHex) {
  auto a = make_token();
  auto b = make_token();
  ASSERT_TRUE(a.ok() && b.ok());
  // Each half has 12 hex digits, then the digit 4, 3 more, one of 8 to b, then 15 more. That makes
  // 32 digits per half and 64 for the token.
  EXPECT_THAT(*a, support::FullyMatches("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"
                                          "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
  EXPECT_NE(*a, *b);
}

TEST_F(Supervised, StartLaunchesBesideTheExecutableWithTheEnvironmentInOrder) {
  start_local_service(app);
  ASSERT_EQ(launcher.starts.size(), 1u);
  const auto& spec = last().spec;
  // The service is looked for in the executable's folder, named tovana-local-service plus the
  // platform's program suffix.
  EXPECT_EQ(spec.program, folders->exe + "/tovana-local-service" + platform::kProgramSuffix);
  ASSERT_EQ(spec.env.size(), 3u);
  EXPECT_EQ(spec.env[0].first, "TOVANA_DESKTOP_TOKEN");
  EXPECT_THAT(spec.env[0].second, support::FullyMatches("[0-9a-f]{64}"));
  EXPECT_EQ(spec.env[1], std::make_pair(std::string("TOVANA_DESKTOP_DATA_DIR"), folders->data));
  EXPECT_EQ(spec.env[2], std::make_pair(std::string("TOVANA_DESKTOP_ADDR"), std::string("127.0.0.1:0")));
  // The data folder is created with owner-only permissions.
  support::expect_mode(folders->data, 0700);
  // Launching alone leaves the snapshot at its default value.
  EXPECT_EQ(snap(), RuntimeSnapshot{});
}

TEST_F(Supervised, ReadinessOnlyOnceItsLineFeedArrives) {
  start_local_service(app);
  std::string token = env_of(last().spec, "TOVANA_DESKTOP_TOKEN");
  last().err(R"({"level":"INFO","msg":"starting"})");
  last().out(kReadyLine.substr(0, 30));
  // The whole ready line has now arrived but ends in "\r" with no feed, so the service still
  // counts as starting.
  last().out(kReadyLine.substr(30) + "\r");
  EXPECT_EQ(snap().status, kStatusStarting);
  last().out("\n");
  RuntimeSnapshot want{kStatusReady, "http://127.0.0.1:5123", token, "0.4.0", "", ""};
  EXPECT_EQ(snap(), want);
  // desktop_runtime writes the snapshot as a JSON object with these six fields in this order.
  EXPECT_EQ(desktop_runtime(app->state()).value(),
            R"({"status":"ready","base_url":"http://127.0.0.1:5123","token":")" + token +
                R"(","version":"0.4.0","error":"","error_code":""})");
}

TEST_F(Supervised, EndAfterReadinessKeepsTheVersionAndLogsOneLine) {
  start_local_service(app);
  last().out(R"(TOVANA_DESKTOP_READY {"address":"127.0.0.1:1","version":"7.1"})" "\n");
  last().end();
  // An end after readiness keeps the reported version but clears base_url and token.
  RuntimeSnapshot want{kStatusFailed, "", "", "7.1", std::string(kServiceHasStopped.message), "LOCAL_SERVICE_STOPPED"};
  EXPECT_EQ(snap(), want);
  // The log line carries the fixture's fixed time.
  EXPECT_EQ(log(), "timestamp=1700000000 version=0.4.0 support_code=LOCAL_SERVICE_STOPPED\n");
  // The logs folder is created owner-only too.
  support::expect_mode(folders->logs, 0700);
}

TEST_F(Supervised, InvalidReadinessFailsOnceAndLeavesTheChildRunning) {
  start_local_service(app);
  last().out("TOVANA_DESKTOP_READY not json\n");
  EXPECT_EQ(snap().status, kStatusFailed);
  EXPECT_EQ(snap().error_code, "LOCAL_SERVICE_READY_INVALID");
  EXPECT_EQ(snap().error, "The local service returned an invalid readiness message.");
  // A bad readiness message is recorded as a failure without killing the child.
  EXPECT_EQ(*last().kills, 0);
  // Its later end adds nothing: the cause is already recorded.
  last().end();
  EXPECT_EQ(snap().error_code, "LOCAL_SERVICE_READY_INVALID");
  EXPECT_EQ(log(), "timestamp=1700000000 version=0.4.0 support_code=LOCAL_SERVICE_READY_INVALID\n");
}

TEST_F(Supervised, EndBeforeReadinessIsClassifiedFromTheFirstKeptStandardError) {
  start_local_service(app);
  last().err(std::string(kStderrKeep - 5, 'x'));
  last().err("bind local service");  // only "bind " is kept
  last().err("open local vault");    // dropped whole
  // The kept standard error is capped at kStderrKeep bytes. The x's and "bind " fill it, so the
  // vault phrase never arrives and "bind " alone matches nothing, which leaves the generic code.
  last().end();
  EXPECT_EQ(snap().error_code, "LOCAL_SERVICE_START_FAILED");

  start_local_service(app);
  last().err(R"({"msg":"TOVANA_DESKTOP_TOKEN must contain at least 32 characters"})");
  last().end();
  EXPECT_EQ(snap().error_code, "LOCAL_SERVICE_CONFIGURATION_INVALID");
  // A service that never reached readiness leaves the version empty.
  EXPECT_EQ(snap().version, "");
}

TEST_F(Supervised, ReadErrorIsAnUnexpectedStop) {
  start_local_service(app);
  // A read error on the child's streams counts as an unexpected stop and gets the same code as an
  // end after readiness.
  last().events->push({platform::ChildEvent::Kind::error, "read failed"});
  EXPECT_EQ(snap().error, "The Tovana local service stopped unexpectedly.");
  EXPECT_EQ(snap().error_code, "LOCAL_SERVICE_STOPPED");
}

TEST_F(Supervised, ReportsOfASupersededStartChangeNothingAndLogNothing) {
  start_local_service(app);
  auto& first = launcher.starts[0];
  std::string token1 = env_of(first.spec, "TOVANA_DESKTOP_TOKEN");
  // Starting again kills the running child, as the first launch's kill count of 1 shows.
  start_local_service(app);
  EXPECT_EQ(*launcher.starts[0].kills, 1);
  launcher.starts[0].out(kReadyLine + "\n");
  // Readiness from the superseded launch is ignored.
  EXPECT_EQ(snap(), RuntimeSnapshot{});
  launcher.starts[0].out("TOVANA_DESKTOP_READY broken\n");
  launcher.starts[0].end();
  EXPECT_EQ(snap(), RuntimeSnapshot{});
  // A zero timeout checks the log once. It must still be empty after the superseded launch's bad
  // line and end.
  EXPECT_FALSE(support::wait_until([&] { return !log().empty(); }, std::chrono::milliseconds(0)));

  std::string token2 = env_of(launcher.starts[1].spec, "TOVANA_DESKTOP_TOKEN");
  // Each launch gets a freshly made token.
  EXPECT_NE(token1, token2);
  launcher.starts[1].out(R"(TOVANA_DESKTOP_READY {"address":"127.0.0.1:6000","version":"0.4.0"})" "\n");
  EXPECT_EQ(snap().base_url, "http://127.0.0.1:6000");
  EXPECT_EQ(snap().token, token2);
}

TEST_F(Supervised, WindowDestroyedDuringStartRecordsNoFailure) {
  start_local_service(app);
  // Only WindowEvent::destroyed stops the child.
  on_window_destroyed(*app, WindowEvent::other);
  EXPECT_EQ(*last().kills, 0);
  on_window_destroyed(*app, WindowEvent::destroyed);
  EXPECT_EQ(*last().kills, 1);
  last().err(R"({"msg":"open local vault"})");
  last().end();
  // An end after the window asked for the stop leaves the snapshot at its default and logs
  // nothing, even with a vault error on stderr.
  EXPECT_EQ(snap(), RuntimeSnapshot{});
  EXPECT_EQ(log(), "");
  // The slot is empty: a second destruction kills nothing more.
  on_window_destroyed(*app, WindowEvent::destroyed);
  EXPECT_EQ(*last().kills, 1);
}

TEST_F(Supervised, StartFailuresAreRecordedWithTheirCodes) {
  // A regular file at tmp/file makes any folder below it impossible to create.
  support::write_text(tmp.sub("file"), "x");
  struct Case {
    std::function<void()> arrange;
    Failure want;
  };
  // Each case breaks one step before launching: the data folder is unknown or cannot be created,
  // the executable folder is unknown, the spawn fails, or the service is held by an unfinished
  // update.
  const Case cases[] = {
      {[&] { folders->data.clear(); }, kAppDataDirUnavailable},
      {[&] { folders->data = tmp.sub("file/data"); }, kAppDataDirCreateFailed},
      {[&] { folders->exe.clear(); }, kServiceMissing},
      {[&] { launcher.fail = true; }, kServiceSpawnFailed},
      // The programs beside the shell may be of two releases.
      {[&] { app->hold_service(kUpdateUnfinished); }, kUpdateUnfinished},
  };
  int lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want.code));
    // The log is not cleared between cases. Each failure adds exactly one line, so the line count
    // equals the cases run so far.
    SetUp();
    c.arrange();
    start_local_service(app);
    RuntimeSnapshot want{kStatusFailed, "", "", "", std::string(c.want.message), std::string(c.want.code)};
    EXPECT_EQ(snap(), want);
    ++lines;
    EXPECT_THAT(log(), HasSubstr("support_code=" + std::string(c.want.code) + "\n"));
    std::string text = log();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), lines);
    // No case reaches a launch.
    EXPECT_TRUE(launcher.starts.empty());
    // The spawn failure flag is reset by hand for the next case.
    launcher.fail = false;
  }
}

TEST_F(Supervised, UnwritableLogFolderStillShowsTheFailure) {
  support::write_text(tmp.sub("file"), "x");
  // The logs folder cannot be created, yet the failure must still reach the snapshot.
  folders->logs = tmp.sub("file/logs");
  folders->exe.clear();
  start_local_service(app);
  EXPECT_EQ(snap().error_code, "LOCAL_SERVICE_MISSING");
}

TEST_F(Supervised, PoisonedSnapshotHidesReadinessButStillLogsFailures) {
  start_local_service(app);
  try {
    // Throwing while the snapshot lock is held poisons it and leaves the half-written status in
    // place.
    auto s = app->state().snapshot.lock();
    s->status = "half-written";
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Reading a poisoned snapshot gives an error reply instead of its contents.
  auto reply = command_handler(app, "desktop_runtime", "{}");
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->text, "Desktop runtime state is unavailable.");

  last().out(kReadyLine + "\n");
  last().end();
  // Later readiness and end leave the poisoned snapshot unchanged. The end is still logged, with
  // the start-failed code rather than the stopped code.
  EXPECT_EQ(snap().status, "half-written");
  EXPECT_EQ(log(), "timestamp=1700000000 version=0.4.0 support_code=LOCAL_SERVICE_START_FAILED\n");
}

TEST_F(Supervised, PoisonedChildSlotGivesSupervisorUnavailable) {
  start_local_service(app);
  last().out(kReadyLine + "\n");
  try {
    // This poisons the child slot's lock while a ready service runs.
    auto c = app->state().child.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  start_local_service(app);
  // With the child slot poisoned, a new start neither launches nor stops anything.
  EXPECT_EQ(launcher.starts.size(), 1u);  // nothing launched
  EXPECT_EQ(*last().kills, 0);            // the old service is left running
  // The failure snapshot keeps the version from the earlier readiness.
  RuntimeSnapshot want{kStatusFailed, "", "", "0.4.0", std::string(kSupervisorUnavailable.message),
                       "SUPERVISOR_UNAVAILABLE"};
  EXPECT_EQ(snap(), want);
  EXPECT_EQ(log(), "timestamp=1700000000 version=0.4.0 support_code=SUPERVISOR_UNAVAILABLE\n");
  // The window's destruction cannot reach the child either, and does not fail.
  on_window_destroyed(*app, WindowEvent::destroyed);
  EXPECT_EQ(*last().kills, 0);
}

}  // namespace
}  // namespace tovana::shell
