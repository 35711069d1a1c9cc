/*
 * Runs the Linux launcher end to end. Each fixture builds an Application over one GioLauncher,
 * over folders that send the service lookup to a chosen directory, and over the system clock. The
 * XDG data and state homes point into a temporary folder. Tests start the local service and poll
 * the shared snapshot until it leaves "starting". They then read the report file the fake service
 * writes, the failure log, and /proc to see whether child processes have ended. TearDown reports
 * the window destroyed and clears the fake-service variables, so one test's service and mode do
 * not carry into the next.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "core/commands.h"
#include "core/supervisor.h"
#include "platform/linux/gio_launcher.h"
#include "platform/linux/system_clock.h"
#include "platform/linux/xdg_folders.h"
#include "shell_test_support.h"

namespace tovana::shell {
namespace {

using ::testing::HasSubstr;
using support::FullyMatches;

// Identifier joined under the XDG homes. data_dir() and log() rebuild the same paths from it, so
// they must change together with it.
constexpr const char* kIdentifier = "org.example.tovana-test";

// XDG folders whose service program is found in a folder of the test's choosing.
class TestFolders : public platform::XdgFolders {
 public:
  explicit TestFolders(std::string exe) : XdgFolders(kIdentifier), exe_(std::move(exe)) {}
  // Returns the chosen directory as given, so an empty or nonexistent directory reaches the
  // launcher unchanged.
  Result<std::string> executable_dir() const override { return exe_; }

 private:
  std::string exe_;
};

// A pid counts as ended when /proc/<pid>/stat cannot be read (empty text) or its state field is Z
// (exited, not yet reaped). The state is found after the last ')' because the command name in
// parentheses may itself hold ')' or spaces. For "12 (a) b) Z 1", close is the second ')' and
// stat[close + 2] is 'Z'.
bool process_gone(const std::string& pid) {
  std::string stat = support::read_text("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// One HTTP/1.1 request to the loopback port of `base_url`; the whole answer.
std::string http_get(const std::string& base_url, const std::string& path, const std::string& token = "") {
  int port = std::stoi(base_url.substr(base_url.rfind(':') + 1));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // When connect fails, the answer is empty, so the HasSubstr checks fail instead of blocking.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // "Connection: close" makes the server end the connection after its answer, which is what lets
    // the read loop below stop at end of file.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // The bootstrap header is sent only when a token is given, so an empty token tests the
    // unauthenticated path.
    if (!token.empty()) req += "X-Tovana-Bootstrap: " + token + "\r\n";
    req += "\r\n";
    (void)!write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

struct Launched : ::testing::Test {
  support::TempDir tmp;
  platform::GioLauncher launcher;
  AppHandle app;

  // XdgFolders reads these variables on every call (the last test checks this), so the data
  // directory and the log follow the redirected homes.
  void SetUp() override {
    setenv("XDG_DATA_HOME", tmp.sub("share").c_str(), 1);
    setenv("XDG_STATE_HOME", tmp.sub("state").c_str(), 1);
    use_program_dir(TOVANA_FAKE_SERVICE_DIR);
  }
  void TearDown() override {
    // Runs even after a failed assertion, so a started child is stopped before the next test.
    on_window_destroyed(*app, WindowEvent::destroyed);
    unsetenv("TOVANA_FAKE_SERVICE_MODE");
    unsetenv("TOVANA_FAKE_SERVICE_REPORT");
  }
  // Replaces the Application with one over the same launcher. The replaced one is dropped without
  // its window being destroyed, so this should be called before any service is started.
  void use_program_dir(const std::string& dir) {
    app = std::make_shared<Application>(
        Platform{launcher, std::make_shared<TestFolders>(dir), std::make_shared<platform::SystemClock>()});
  }

  RuntimeSnapshot snap() { return support::snapshot_of(*app); }
  std::string data_dir() { return tmp.sub("share/") + kIdentifier; }
  std::string log() { return support::read_text(tmp.sub("state/") + kIdentifier + "/logs/tovana-desktop.log"); }
  // Reads the child slot under its lock and returns "" when no child is held. For this launcher
  // the id is the pid text, compared with the report and used with /proc.
  std::string child_id() {
    auto c = app->state().child.lock();
    return *c ? (*c)->id() : "";
  }
  // Waits until the snapshot leaves "starting".
  RuntimeSnapshot settled(std::chrono::seconds limit = std::chrono::seconds(60)) {
    // EXPECT rather than ASSERT: on timeout the failure is recorded and the current snapshot is
    // still returned, so the caller's status check shows the stuck state.
    EXPECT_TRUE(support::wait_until([&] { return snap().status != kStatusStarting; }, limit));
    return snap();
  }
};

TEST_F(Launched, FakeServiceOutcomes) {
  const std::string text = support::expect_fake_service_outcomes(
      app, [](const char* mode) { setenv("TOVANA_FAKE_SERVICE_MODE", mode, 1); }, [this] { return log(); });
  EXPECT_THAT(text, FullyMatches("(timestamp=[0-9]+ version=0\\.4\\.0 support_code=[A-Z_]+\n)+"));
  // The data directory the start created must be private to the user.
  support::expect_mode(data_dir(), 0700);
}

TEST_F(Launched, ChildGetsItsEnvironmentAnEmptySignalMaskAndDiesWithItsLauncher) {
  std::string report = tmp.sub("report");
  setenv("TOVANA_FAKE_SERVICE_MODE", "ready", 1);
  setenv("TOVANA_FAKE_SERVICE_REPORT", report.c_str(), 1);
  setenv("TOVANA_FAKE_SERVICE_INHERITED", "yes", 1);
  setenv("TOVANA_DESKTOP_ADDR", "0.0.0.0:80", 1);  // the added value wins over an inherited one
  sigset_t hup, old;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  // SIGHUP is blocked on this thread while the service starts. The report's all-zero "sigblk" then
  // shows that the launcher clears the inherited mask in the child. The old mask is restored right
  // after.
  pthread_sigmask(SIG_BLOCK, &hup, &old);
  start_local_service(app);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Removed once the child has its copy, so later tests do not inherit them.
  unsetenv("TOVANA_FAKE_SERVICE_INHERITED");
  unsetenv("TOVANA_DESKTOP_ADDR");

  ASSERT_EQ(settled().status, kStatusReady);
  std::map<std::string, std::string> got;
  std::stringstream lines(support::read_text(report));
  // Each report line is split at its first '=', so a value may itself contain '='.
  for (std::string line; std::getline(lines, line);) got[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  EXPECT_EQ(got["token"], snap().token);
  EXPECT_EQ(got["data_dir"], data_dir());
  EXPECT_EQ(got["addr"], "127.0.0.1:0");
  EXPECT_EQ(got["inherited"], "yes");
  EXPECT_EQ(got["sigblk"], "0000000000000000");
  // The child's parent-death signal is SIGKILL, which is what the killed-desktop test below relies
  // on.
  EXPECT_EQ(got["deathsig"], std::to_string(SIGKILL));
  EXPECT_EQ(got["pid"], child_id());
  // The web engine needs these two signals for itself: nothing here may take them.
  for (int sig : {SIGUSR1, SIGUSR2}) {
    struct sigaction sa;
    // A null new action only queries the current disposition.
    ASSERT_EQ(sigaction(sig, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL) << sig;
  }
}

// In "hang" mode the service never reports ready. Destroying the window must kill it, leave the
// default snapshot, and write no failure line.
TEST_F(Launched, WindowDestroyedKillsAStartingServiceAndRecordsNothing) {
  setenv("TOVANA_FAKE_SERVICE_MODE", "hang", 1);
  start_local_service(app);
  std::string pid = child_id();
  ASSERT_FALSE(pid.empty());
  on_window_destroyed(*app, WindowEvent::destroyed);
  EXPECT_TRUE(support::wait_until([&] { return process_gone(pid); }));
  EXPECT_EQ(snap(), RuntimeSnapshot{});
  EXPECT_EQ(log(), "");
}

TEST_F(Launched, MissingProgramIsASpawnFailure) {
  use_program_dir(tmp.sub("nowhere"));
  start_local_service(app);
  // The error shows up in the snapshot as soon as start_local_service returns, without waiting.
  EXPECT_EQ(snap().error_code, "LOCAL_SERVICE_SPAWN_FAILED");
  EXPECT_THAT(log(), HasSubstr("support_code=LOCAL_SERVICE_SPAWN_FAILED\n"));
}

TEST_F(Launched, RealServiceStartsRestartsAndStopsWithTheWindow) {
  use_program_dir(TOVANA_SERVICE_DIR);
  start_local_service(app);
  RuntimeSnapshot first = settled(std::chrono::seconds(60));
  ASSERT_EQ(first.status, kStatusReady) << first.error_code;
  EXPECT_THAT(first.base_url, FullyMatches("http://127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ(first.version, TOVANA_APP_VERSION);
  EXPECT_THAT(http_get(first.base_url, "/healthz"), HasSubstr("\"status\":\"ok\""));
  // The token the pages get is the one the service checks.
  EXPECT_THAT(http_get(first.base_url, "/v1/desktop/bootstrap", first.token), HasSubstr("HTTP/1.1 200"));
  // A token of the right length (64 characters) but the wrong value must be refused with 401.
  EXPECT_THAT(http_get(first.base_url, "/v1/desktop/bootstrap", std::string(64, 'a')), HasSubstr("HTTP/1.1 401"));
  std::string first_pid = child_id();

  // The restart goes through the same command path the pages use. It must give a new token and end
  // the first process.
  ASSERT_TRUE(command_handler(app, "restart_local_service", "{}")->ok);
  RuntimeSnapshot second = settled(std::chrono::seconds(60));
  ASSERT_EQ(second.status, kStatusReady) << second.error_code;
  EXPECT_NE(second.token, first.token);
  EXPECT_TRUE(support::wait_until([&] { return process_gone(first_pid); }));
  EXPECT_THAT(http_get(second.base_url, "/v1/desktop/bootstrap", second.token), HasSubstr("HTTP/1.1 200"));

  std::string second_pid = child_id();
  on_window_destroyed(*app, WindowEvent::destroyed);
  EXPECT_TRUE(support::wait_until([&] { return process_gone(second_pid); }));
  // Closing the window stops the service without changing the last snapshot or writing to the log.
  EXPECT_EQ(snap(), second);
  EXPECT_EQ(log(), "");
}

TEST_F(Launched, KilledDesktopProgramTakesItsServiceWithIt) {
  int out[2];
  // O_CLOEXEC keeps the pipe out of any other exec. dup2 gives the child a stdout without that
  // flag, so only stdout survives the exec. The parent closes its write end at once, so the read
  // below ends if the child dies.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::string data = "TOVANA_SHELL_TEST_DATA=" + tmp.sub("desktop-data");
  pid_t desktop = fork();
  if (desktop == 0) {
    dup2(out[1], 1);
    char role[] = "TOVANA_SHELL_TEST_ROLE=desktop";
    // putenv stores the pointer itself. Both strings live until execl, which is enough here.
    putenv(role);
    putenv(data.data());
    execl("/proc/self/exe", "shell_tests", static_cast<char*>(nullptr));
    // _exit skips the forked copy's test-framework teardown and static destructors if exec fails.
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  // Skips "ready " (6 characters): "ready 4242" gives "4242". A shorter line leaves the pid empty,
  // and alive_before is then false.
  std::string service_pid = line.size() > 6 ? line.substr(6) : "";
  bool alive_before = !service_pid.empty() && !process_gone(service_pid);

  // SIGKILL gives the desktop process no chance to clean up, so only the child's death signal can
  // end the service.
  kill(desktop, SIGKILL);
  int status = 0;
  waitpid(desktop, &status, 0);
  ASSERT_THAT(line, FullyMatches("ready [0-9]+"));
  EXPECT_TRUE(alive_before);
  EXPECT_TRUE(support::wait_until([&] { return process_gone(service_pid); }));
  app = std::make_shared<Application>(Platform{launcher, std::make_shared<TestFolders>(""), std::make_shared<platform::SystemClock>()});
}

// Empty or relative XDG values are ignored, and the lookup falls back to HOME/.local. Without a
// usable HOME the data folder cannot be resolved, while an absolute XDG_STATE_HOME alone still
// yields the logs.
TEST(XdgFolders, ResolveFromTheEnvironmentOnEveryCall) {
  struct Case {
    const char* data_home;
    const char* state_home;
    const char* home;
    std::string data, logs;  // empty: cannot be resolved
  };
  const Case cases[] = {
      {"/x/share", "/x/state", "/h", "/x/share/id.app", "/x/state/id.app/logs"},
      {nullptr, nullptr, "/h", "/h/.local/share/id.app", "/h/.local/state/id.app/logs"},
      {"", "relative", "/h", "/h/.local/share/id.app", "/h/.local/state/id.app/logs"},
      {nullptr, "/s", nullptr, "", "/s/id.app/logs"},
      {nullptr, nullptr, "relative", "", ""},
  };
  // Copied because the pointer from getenv may not survive the setenv calls in the loop.
  const char* saved_home = std::getenv("HOME");
  std::string home_copy = saved_home ? saved_home : "";
  auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  platform::XdgFolders folders("id.app");
  for (const Case& c : cases) {
    set("XDG_DATA_HOME", c.data_home);
    set("XDG_STATE_HOME", c.state_home);
    set("HOME", c.home);
    auto d = folders.data_dir();
    auto l = folders.log_dir();
    EXPECT_EQ(d.ok() ? *d : "", c.data);
    EXPECT_EQ(l.ok() ? *l : "", c.logs);
  }
  set("HOME", saved_home ? home_copy.c_str() : nullptr);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_STATE_HOME");
  // Identifiers that are empty, "..", or contain a '/' are refused, so data_dir() fails for them.
  for (const char* bad : {"", "..", "a/b"}) EXPECT_FALSE(platform::XdgFolders(bad).data_dir().ok()) << bad;
  // executable_dir() is the running program's own folder, so the shell_tests file must be found
  // there.
  auto exe = platform::XdgFolders("id.app").executable_dir();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(support::read_text(*exe + "/shell_tests").size() > 0);
}

}  // namespace
}  // namespace tovana::shell
