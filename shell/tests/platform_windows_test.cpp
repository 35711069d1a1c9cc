// The Windows platform pieces, run as a Windows program (under Wine here): the launcher against
// the fake service beside this program (fake\tovana-local-service.exe), the job object that ends
// the child with its program, the folders, the clock, the opener's refusals, the log's concurrent
// appends, the dialogs' filters, what a running program's file allows and the main thread's timers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <map>

#include "core/commands.h"
#include "core/supervisor.h"
#include "platform/append_file.h"
#include "platform/windows/main_thread.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win_clock.h"
#include "platform/windows/win_dialogs.h"
#include "platform/windows/win_folders.h"
#include "platform/windows/win_launcher.h"
#include "platform/windows/win_opener.h"
#include "shell_test_support.h"

namespace tovana::shell {
namespace {

using ::testing::HasSubstr;
using support::FullyMatches;

// Cuts the module path at its last backslash. If the path cannot be found, this returns "", and
// fake_dir() is then just "\fake".
std::string own_dir() {
  auto self = platform::module_path();
  return self.ok() ? self->substr(0, self->find_last_of('\\')) : std::string();
}

std::string fake_dir() { return own_dir() + "\\fake"; }

void set_env(const char* name, const char* value) {
  // A null value deletes the variable, as SetEnvironmentVariableW does.
  SetEnvironmentVariableW(platform::to_wide(name).c_str(), value == nullptr ? nullptr : platform::to_wide(value).c_str());
}

// An empty pid counts as ended. So does a pid OpenProcess cannot open. Otherwise a zero-timeout
// wait that finds the handle signalled means the process has exited. The handle is closed on that
// path.
bool process_gone(const std::string& pid) {
  if (pid.empty()) return true;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)));
  if (h == nullptr) return true;
  const bool gone = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

// Each line is split at its first '=', so values may contain '='.
std::map<std::string, std::string> read_report(const std::string& path) {
  std::map<std::string, std::string> got;
  std::stringstream lines(support::read_text(path));
  for (std::string line; std::getline(lines, line);) got[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  return got;
}

// Folders in the test's own place, the service program found in a folder of the test's choosing.
class TestFolders : public platform::AppFolders {
 public:
  TestFolders(std::string root, std::string exe) : root_(std::move(root)), exe_(std::move(exe)) {}
  // Data and logs both live under the test's root, so log() and the report's data_dir can be
  // predicted.
  Result<std::string> data_dir() const override { return root_ + "\\data"; }
  Result<std::string> log_dir() const override { return root_ + "\\logs"; }
  Result<std::string> executable_dir() const override { return exe_; }

 private:
  std::string root_, exe_;
};

struct Launched : ::testing::Test {
  support::TempDir tmp;
  platform::WinLauncher launcher;
  AppHandle app;

  // Every test starts against the fake service beside this program unless it picks another
  // directory.
  void SetUp() override { use_program_dir(fake_dir()); }
  void TearDown() override {
    on_window_destroyed(*app, WindowEvent::destroyed);
    set_env("TOVANA_FAKE_SERVICE_MODE", nullptr);
    set_env("TOVANA_FAKE_SERVICE_REPORT", nullptr);
  }
  void use_program_dir(const std::string& dir) {
    app = std::make_shared<Application>(
        Platform{launcher, std::make_shared<TestFolders>(tmp.path(), dir), std::make_shared<platform::WinClock>()});
  }
  RuntimeSnapshot snap() { return support::snapshot_of(*app); }
  std::string log() { return support::read_text(tmp.path() + "\\logs\\tovana-desktop.log"); }
  std::string child_id() {
    auto c = app->state().child.lock();
    return *c ? (*c)->id() : "";
  }
  // Uses wait_until's default limit of 60 seconds. On timeout it still returns the current
  // snapshot.
  RuntimeSnapshot settled() {
    EXPECT_TRUE(support::wait_until([&] { return snap().status != kStatusStarting; }));
    return snap();
  }
};

TEST_F(Launched, FakeServiceOutcomes) {
  const std::string text = support::expect_fake_service_outcomes(
      app, [](const char* mode) { set_env("TOVANA_FAKE_SERVICE_MODE", mode); }, [this] { return log(); });
  EXPECT_THAT(text, FullyMatches("(timestamp=[0-9]+ version=0\\.4\\.0 support_code=[A-Z_]+\n)+"));
}

// The report's "order" lists the three added variables as the last entries of the child's
// environment, in that order. "console" shows that the child was given no console.
TEST_F(Launched, ChildGetsTheThreeVariablesLastAndNoConsole) {
  const std::string report = tmp.sub("report");
  set_env("TOVANA_FAKE_SERVICE_MODE", "ready");
  set_env("TOVANA_FAKE_SERVICE_REPORT", report.c_str());
  set_env("TOVANA_FAKE_SERVICE_INHERITED", "yes");
  set_env("tovana_desktop_addr", "0.0.0.0:80");  // the added value wins, whatever the case
  start_local_service(app);
  // Removed once the child has its copy, so later tests do not inherit them.
  set_env("TOVANA_FAKE_SERVICE_INHERITED", nullptr);
  set_env("tovana_desktop_addr", nullptr);
  ASSERT_EQ(settled().status, kStatusReady);
  auto got = read_report(report);
  EXPECT_EQ(got["token"], snap().token);
  EXPECT_EQ(got["data_dir"], tmp.path() + "\\data");
  EXPECT_EQ(got["addr"], "127.0.0.1:0");
  EXPECT_EQ(got["inherited"], "yes");
  EXPECT_EQ(got["order"], "TOVANA_DESKTOP_TOKEN,TOVANA_DESKTOP_DATA_DIR,TOVANA_DESKTOP_ADDR");
  EXPECT_EQ(got["console"], "none");
  EXPECT_EQ(got["pid"], child_id());
}

TEST_F(Launched, StoppedKilledAndMissingServices) {
  // Closing the window kills a service that is still starting, and records nothing.
  set_env("TOVANA_FAKE_SERVICE_MODE", "hang");
  start_local_service(app);
  std::string pid = child_id();
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(process_gone(pid));
  on_window_destroyed(*app, WindowEvent::destroyed);
  EXPECT_TRUE(support::wait_until([&] { return process_gone(pid); }));
  EXPECT_EQ(snap(), RuntimeSnapshot{});
  EXPECT_EQ(log(), "");

  // A restart replaces the running service; stopping for good waits for its end.
  start_local_service(app);
  pid = child_id();
  start_local_service(app);
  EXPECT_TRUE(support::wait_until([&] { return process_gone(pid); }));
  pid = child_id();
  // Waits for the end itself, so the process is already gone without polling.
  stop_local_service_and_wait(*app);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(log(), "");

  // A missing program (error 2) is a spawn failure.
  use_program_dir(tmp.sub("nowhere"));
  start_local_service(app);
  EXPECT_EQ(snap().error_code, "LOCAL_SERVICE_SPAWN_FAILED");
  EXPECT_THAT(log(), HasSubstr("support_code=LOCAL_SERVICE_SPAWN_FAILED\n"));
}

// The desktop program killed from outside (TerminateProcess, as the task manager does): the job
// object ends its service with it.
TEST_F(Launched, KilledDesktopProgramTakesItsServiceWithIt) {
  // The pipe is made inheritable, then its read end is excluded. Only the write end reaches the
  // child, and once the parent closes its copy, ReadFile fails when the child exits.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // CreateProcessW gets a null environment below, so the child inherits these values from this
  // process.
  set_env("TOVANA_SHELL_TEST_ROLE", "desktop");
  set_env("TOVANA_SHELL_TEST_DATA", tmp.sub("desktop-data").c_str());
  set_env("TOVANA_SHELL_TEST_SERVICE_DIR", fake_dir().c_str());
  set_env("TOVANA_FAKE_SERVICE_MODE", "ready");
  auto self = platform::module_path();
  ASSERT_TRUE(self.ok());
  std::wstring exe = platform::to_wide(*self), cmd = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write_end;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // The variables for this run are cleared once the child has its copy. The mode is cleared in
  // TearDown.
  set_env("TOVANA_SHELL_TEST_ROLE", nullptr);
  set_env("TOVANA_SHELL_TEST_SERVICE_DIR", nullptr);
  CloseHandle(write_end);
  ASSERT_TRUE(started);
  std::string line;
  char c;
  DWORD got = 0;
  while (ReadFile(read_end, &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
  CloseHandle(read_end);
  // Strips the carriage return a CRLF line ending leaves.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Skips "ready " (6 characters): "ready 4242" gives "4242".
  const std::string service_pid = line.size() > 6 ? line.substr(6) : "";
  const bool alive_before = !process_gone(service_pid);
  // TerminateProcess runs no cleanup in the desktop process, so only the job object can end its
  // service.
  TerminateProcess(pi.hProcess, 9);
  // The handles are waited on and closed before the assertions, so a failed check leaves nothing
  // open.
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_THAT(line, FullyMatches("ready [0-9]+"));
  EXPECT_TRUE(alive_before);
  EXPECT_TRUE(support::wait_until([&] { return process_gone(service_pid); }));
}

// What the updater's replacement of the programs relies on: a running program's file cannot be
// deleted or written, but can be renamed aside and another file put at its name; the renamed
// file goes once the program has ended.
TEST_F(Launched, ARunningProgramsFileIsRenamedAsideNotReplaced) {
  const std::string dir = tmp.sub("bin");
  std::filesystem::create_directory(dir);
  // The aside name starts with a dot and ends in ".previous", so it never collides with the
  // program's own name.
  const std::string exe = dir + "\\tovana-local-service.exe", aside = dir + "\\.tovana-local-service.exe.previous";
  ASSERT_TRUE(CopyFileW(platform::to_wide(fake_dir() + "\\tovana-local-service.exe").c_str(),
                        platform::to_wide(exe).c_str(), FALSE));
  use_program_dir(dir);
  set_env("TOVANA_FAKE_SERVICE_MODE", "hang");
  start_local_service(app);
  const std::string pid = child_id();
  ASSERT_FALSE(pid.empty());

  // While the program's image is in use, deletion is refused with ERROR_ACCESS_DENIED.
  EXPECT_FALSE(DeleteFileW(platform::to_wide(exe).c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Opening for writing with no sharing fails with ERROR_SHARING_VIOLATION while the program runs.
  HANDLE w = CreateFileW(platform::to_wide(exe).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
  // MOVEFILE_REPLACE_EXISTING lets an aside file left from an earlier replacement be overwritten.
  ASSERT_TRUE(MoveFileExW(platform::to_wide(exe).c_str(), platform::to_wide(aside).c_str(), MOVEFILE_REPLACE_EXISTING));
  support::write_text(exe, "the new program");
  EXPECT_EQ(support::read_text(exe), "the new program");

  on_window_destroyed(*app, WindowEvent::destroyed);
  ASSERT_TRUE(support::wait_until([&] { return process_gone(pid); }));
  // Retried until the ended process has released its image and the aside file can be removed.
  EXPECT_TRUE(support::wait_until([&] { return DeleteFileW(platform::to_wide(aside).c_str()) != FALSE; }));
}

TEST(WinLauncher, EnvironmentBlockPutsTheAddedVariablesLast) {
  // An inherited block of NUL-ended entries closed by an extra NUL. It includes a drive entry
  // ("=C:") whose name begins with '='.
  const wchar_t inherited[] = L"=C:=C:\\work\0Path=C:\\bin\0tovana_desktop_token=old\0Other=1\0\0";
  const std::wstring block = platform::environment_block(
      inherited, {{"TOVANA_DESKTOP_TOKEN", "t"}, {"TOVANA_DESKTOP_DATA_DIR", "C:\\d"}, {"TOVANA_DESKTOP_ADDR", "a"},
                  {"TOVANA_DESKTOP_ADDR", "127.0.0.1:0"}});
  const wchar_t want_text[] = L"=C:=C:\\work\0Path=C:\\bin\0Other=1\0TOVANA_DESKTOP_TOKEN=t\0"
                              L"TOVANA_DESKTOP_DATA_DIR=C:\\d\0TOVANA_DESKTOP_ADDR=127.0.0.1:0\0";
  // std::size counts the literal's own terminating L'\0', so want ends in the double NUL that
  // closes a block.
  const std::wstring want(want_text, std::size(want_text));  // with the block's final L'\0'

  EXPECT_EQ(block, want);
}

// Data goes under the roaming application-data folder and logs under the local one, each joined
// with the identifier.
TEST(WinFolders, KnownFoldersJoinedWithTheIdentifier) {
  wchar_t* roaming = nullptr;
  wchar_t* local = nullptr;
  ASSERT_HRESULT_SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming));
  ASSERT_HRESULT_SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local));
  const std::string r = platform::to_utf8(roaming), l = platform::to_utf8(local);
  // SHGetKnownFolderPath allocates with the task allocator, so CoTaskMemFree releases its results.
  CoTaskMemFree(roaming);
  CoTaskMemFree(local);
  platform::WinFolders folders("com.example.tovana");
  EXPECT_EQ(*folders.data_dir(), r + "\\com.example.tovana");
  EXPECT_EQ(*folders.log_dir(), l + "\\com.example.tovana\\logs");
  // The two folders must differ, or the check above could not tell data from logs.
  EXPECT_NE(r, l);
  auto exe = folders.executable_dir();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(*exe, own_dir());
  EXPECT_TRUE(std::filesystem::exists(*exe + "\\fake\\tovana-local-service.exe"));
}

TEST(WinClock, SecondsSince1970) {
  // FILETIME counts 100-nanosecond steps from 1601. 116444736000000000 is 11644473600 seconds
  // times 10^7, which is 1970.
  EXPECT_EQ(platform::unix_seconds_of_filetime(116444736000000000ull), 0);
  // 15,000,000 steps are 1.5 seconds, which gives 1.
  EXPECT_EQ(platform::unix_seconds_of_filetime(116444736000000000ull + 15'000'000), 1);
  // One step before 1970 gives -1, not 0: the seconds round down, not toward zero.
  EXPECT_EQ(platform::unix_seconds_of_filetime(116444736000000000ull - 1), -1);
  EXPECT_EQ(platform::unix_seconds_of_filetime(0), -11644473600);
  const int64_t now = platform::WinClock().unix_seconds();
  // The two clocks may differ by the time between the two calls, allowed up to 2 seconds.
  EXPECT_LE(std::llabs(now - static_cast<int64_t>(time(nullptr))), 2);
}

TEST(WinOpener, OnlyWebMailAndTelephoneAddressesReachTheSystem) {
  // The scheme is matched whatever its case, as "HTTP:" shows.
  for (const char* ok : {"https://example.org/a?b=c", "HTTP://example.org", "mailto:ada@example.org?subject=Hi",
                         "tel:+15551234"}) {
    EXPECT_TRUE(platform::openable_address(ok)) << ok;
  }
  // A program, a file, a folder, another scheme, blanks or control characters: refused unopened.
  platform::WinOpener opener;
  for (const char* bad : {"C:\\Windows\\System32\\notepad.exe", "notepad.exe", "notepad", "file:///C:/Windows/win.ini",
                          "C:\\", "\\\\server\\share\\x.exe", "javascript:alert(1)", "ms-settings:", "https:",
                          " https://example.org", "https://exa mple.org", "https://example.org\n", "mailto:"}) {
    EXPECT_FALSE(platform::openable_address(bad)) << bad;
    // open_url refuses each one with the same message and does not hand it to the system.
    Status s = opener.open_url(bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().text(), "Tovana opens only web, mail and telephone addresses");
  }
}

// Appends from many writers at once, while another process's reader holds the file open and a
// deletion may come: every line whole, none lost.
TEST(AppendLine, ConcurrentAppendsStayWholeLines) {
  support::TempDir tmp;
  const std::string path = tmp.sub("tovana-desktop.log");
  ASSERT_TRUE(platform::append_line(path, "first\n").ok());
  // The other reader shares read, write and delete, like a log viewer holding the file open.
  HANDLE reader = CreateFileW(platform::to_wide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Eight writers of 200 lines each. Each line ends in 100 copies of its writer's letter, a to h.
  constexpr int kWriters = 8, kLines = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "writer=" + std::to_string(w) + " line=" + std::to_string(i) + " " +
                                 std::string(100, static_cast<char>('a' + w)) + "\n";
        EXPECT_TRUE(platform::append_line(path, line).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  std::stringstream text(support::read_text(path));
  int lines = 0;
  for (std::string line; std::getline(text, line);) {
    if (lines++ == 0) {
      EXPECT_EQ(line, "first");
      continue;
    }
    // The backreference requires all 100 letters to be the first one, so any interleaving of two
    // writes fails the match.
    EXPECT_THAT(line, FullyMatches("writer=[0-7] line=[0-9]+ ([a-h])\\1{99}")) << line;
  }
  // 1 + 8 × 200 = 1601 lines: none lost or merged.
  EXPECT_EQ(lines, 1 + kWriters * kLines);
  // Another process may delete the log between two lines; the next line starts a new one.
  EXPECT_TRUE(DeleteFileW(platform::to_wide(path).c_str()));
  CloseHandle(reader);
  EXPECT_TRUE(support::wait_until([&] { return !std::filesystem::exists(path); }));
  // An append after deletion creates a new file holding only its own line.
  ASSERT_TRUE(platform::append_line(path, "again\n").ok());
  EXPECT_EQ(support::read_text(path), "again\n");
}

TEST(WinDialogs, FilterPatterns) {
  EXPECT_EQ(platform::filter_pattern({"Excel workbook", {"xlsx"}}), L"*.xlsx");
  // Several extensions are joined with ';'.
  EXPECT_EQ(platform::filter_pattern({"Backups", {"tovana-backup", "bak"}}), L"*.tovana-backup;*.bak");
  EXPECT_EQ(platform::filter_pattern({"All", {"*"}}), L"*");
  // "*" or an empty extension list both mean every file.
  EXPECT_EQ(platform::filter_pattern({"None", {}}), L"*");
}

// A repeating timer runs on the main thread until its tick says stop: a second timer of the same
// period that goes on ticking shows the first no longer does.
TEST(MainThreadTasks, TimersRunOnTheMainThreadUntilTheirTickStops) {
  platform::MainThreadTasks tasks;
  // Each tick compares its thread with this one and records any mismatch in `elsewhere`.
  const DWORD main = GetCurrentThreadId();
  int first = 0, second = 0;
  bool elsewhere = false;
  ASSERT_TRUE(tasks.every(std::chrono::milliseconds(10), [&] {
    elsewhere = elsewhere || GetCurrentThreadId() != main;
    // ++first < 3 is true at 1 and 2 and false at 3, so the third tick stops this timer.
    return ++first < 3;
  }));
  ASSERT_TRUE(tasks.every(std::chrono::milliseconds(10), [&] {
    ++second;
    return true;
  }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Pumps messages until the first timer has stopped and the second has ticked at least 10 more
  // times than it, or until 60 seconds pass.
  while (!(first >= 3 && second >= first + 10) && std::chrono::steady_clock::now() < deadline) {
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageW(&msg);
    } else {
      // With no message waiting, sleeps up to 100 ms or until one arrives.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    }
  }
  // Exactly 3: the timer never ticked again after its tick returned false.
  EXPECT_EQ(first, 3);
  EXPECT_GE(second, 13);
  EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace tovana::shell
