// Shared pieces of the desktop program's tests: temporary folders, a launcher whose children the
// test drives by hand, fixed folders and clock, and waiting for a condition.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime_state.h"
#include "core/supervisor.h"
#include "platform/launcher.h"

namespace tovana::shell {

inline void PrintTo(const RuntimeSnapshot& s, std::ostream* os) { *os << to_json(s); }

}  // namespace tovana::shell

namespace tovana::shell::support {

// A whole text against an ECMAScript regular expression: GoogleTest's own regular expressions are
// the simple kind on Windows, without classes or counts.
MATCHER_P(FullyMatches, pattern, "") {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // Windows has no mkdtemp: a random name, made if it is not there yet.
    for (;;) {
      LARGE_INTEGER t;
      QueryPerformanceCounter(&t);
      auto p = std::filesystem::temp_directory_path() /
               ("tovana-shell-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(t.QuadPart));
      if (std::filesystem::create_directory(p)) {
        path_ = p.string();
        break;
      }
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovana-shell-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
#endif
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The POSIX mode of a file or folder. Windows keeps an access list instead (and Wine reports one
// made from the Unix mode bits, whatever was set): there the check is left out.
inline void expect_mode([[maybe_unused]] const std::string& path, [[maybe_unused]] unsigned mode) {
#ifndef _WIN32
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u, mode) << path;
#endif
}

inline void set_mode([[maybe_unused]] const std::string& path, [[maybe_unused]] unsigned mode) {
#ifndef _WIN32
  chmod(path.c_str(), static_cast<mode_t>(mode));
#endif
}

// A umask that narrows nothing while it lives (there is none on Windows).
struct WideUmask {
#ifndef _WIN32
  mode_t old = umask(0);
  ~WideUmask() { umask(old); }
#endif
};

// The default limit is far beyond what a loaded 2-core machine needs: only a real fault runs into it.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class FixedClock : public platform::Clock {
 public:
  explicit FixedClock(int64_t s) : s_(s) {}
  int64_t unix_seconds() const override { return s_; }

 private:
  int64_t s_;
};

// Folders with fixed answers; an empty text stands for a folder that cannot be determined.
class FixedFolders : public platform::AppFolders {
 public:
  std::string data, logs, exe;
  Result<std::string> data_dir() const override { return answer(data); }
  Result<std::string> log_dir() const override { return answer(logs); }
  Result<std::string> executable_dir() const override { return answer(exe); }

 private:
  static Result<std::string> answer(const std::string& s) {
    if (s.empty()) return Error("not available");
    return s;
  }
};

// A launcher whose children are driven by the test through their channels.
class ScriptedLauncher : public platform::Launcher {
 public:
  struct Child : platform::ChildProcess {
    explicit Child(int* kills) : kills_(kills) {}
    Status kill() override {
      ++*kills_;
      return {};
    }
    // Reaped once killed, as a real child is soon after.
    std::string id() const override { return *kills_ > 0 ? "" : "scripted"; }
    int* kills_;
  };
  struct Start {
    platform::LaunchSpec spec;
    std::shared_ptr<platform::ChildEventChannel> events;
    std::unique_ptr<int> kills = std::make_unique<int>(0);

    void out(const std::string& s) { events->push({platform::ChildEvent::Kind::stdout_bytes, s}); }
    void err(const std::string& s) { events->push({platform::ChildEvent::Kind::stderr_bytes, s}); }
    void end() {
      events->push({platform::ChildEvent::Kind::terminated, {}});
      events->close();
    }
  };

  bool fail = false;
  std::vector<Start> starts;

  Result<platform::Launched> launch(const platform::LaunchSpec& spec) override {
    if (fail) return Error("no such program");
    Start s;
    s.spec = spec;
    s.events = std::make_shared<platform::ChildEventChannel>();
    platform::Launched out{std::make_unique<Child>(s.kills.get()), s.events};
    starts.push_back(std::move(s));
    return out;
  }
};

// The fake service's modes with the snapshot each leaves (a ready snapshot's token is checked
// apart), for the launcher tests of each platform.
struct FakeServiceCase {
  std::string mode;
  RuntimeSnapshot want;
};
inline std::vector<FakeServiceCase> fake_service_cases() {
  const RuntimeSnapshot fake_ready{kStatusReady, "http://127.0.0.1:4711", "", "9.9.9", "", ""};
  auto failed = [](const Failure& f, std::string version = "") {
    return RuntimeSnapshot{kStatusFailed, "", "", version, std::string(f.message), std::string(f.code)};
  };
  return {
      {"ready", fake_ready},
      {"ready-crlf", fake_ready},
      {"ready-split", fake_ready},
      {"flood-ready", fake_ready},  // 1 MiB of standard error first: the pipe never stalls the child
      {"ready-invalid", failed(kServiceReadyInvalid)},
      {"ready-exit", failed(kServiceHasStopped, "9.9.9")},
      {"vault", failed(kVaultOpenFailed)},
      {"bind", failed(kPortUnavailable)},
      {"token", failed(kServiceConfigurationInvalid)},
      {"silent-exit", failed(kServiceStartFailed)},
      {"flood-exit", failed(kServiceStartFailed)},  // the vault message comes after the kept 16 KiB
  };
}

inline RuntimeSnapshot snapshot_of(Application& app) {
  auto s = app.state().snapshot.lock();
  return *s;
}

// Starts the service of `app` in each fake mode in turn (`set_mode` puts the mode where the fake
// reads it) and checks the snapshot each leaves, that every ready start had a token of its own,
// and that the failure log (read by `log`) got one line per failed start and none for the
// replaced ones. Returns the log's text.
inline std::string expect_fake_service_outcomes(const AppHandle& app, const std::function<void(const char*)>& set_mode,
                                                const std::function<std::string()>& log) {
  std::vector<std::string> tokens;
  int failures = 0;
  for (const auto& c : fake_service_cases()) {
    SCOPED_TRACE(c.mode);
    set_mode(c.mode.c_str());
    start_local_service(app);
    auto without_token = [&] {
      RuntimeSnapshot s = snapshot_of(*app);
      s.token.clear();
      return s;
    };
    // "ready" comes before the end of a service that exits after its readiness line.
    wait_until([&] { return without_token() == c.want; });
    RuntimeSnapshot got = snapshot_of(*app);
    if (got.status == kStatusReady) {
      EXPECT_THAT(got.token, FullyMatches("[0-9a-f]{64}"));
      tokens.push_back(got.token);
      got.token.clear();
    } else {
      ++failures;
    }
    EXPECT_EQ(got, c.want);
  }
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(std::unique(tokens.begin(), tokens.end()), tokens.end());
  // The line of the last failure may follow its snapshot by a moment.
  auto lines = [&] {
    const std::string t = log();
    return std::count(t.begin(), t.end(), '\n');
  };
  wait_until([&] { return lines() >= failures; });
  const std::string text = log();
  EXPECT_EQ(lines(), failures) << text;
  return text;
}

inline std::string env_of(const platform::LaunchSpec& spec, const std::string& name) {
  for (const auto& [k, v] : spec.env)
    if (k == name) return v;
  return "<unset>";
}

// One application over a scripted launcher, its folders in a temporary folder, its clock fixed.
struct ScriptedApp : ::testing::Test {
  TempDir tmp;
  ScriptedLauncher launcher;
  std::shared_ptr<FixedFolders> folders = std::make_shared<FixedFolders>();
  AppHandle app;

  void SetUp() override {
    folders->data = tmp.sub("share/org.example.tovana");
    folders->logs = tmp.sub("state/org.example.tovana/logs");
    folders->exe = tmp.sub("bin");
    app = std::make_shared<Application>(Platform{launcher, folders, std::make_shared<FixedClock>(1700000000)});
  }

  RuntimeSnapshot snap() { return snapshot_of(*app); }
  std::string log() { return read_text(folders->logs + "/tovana-desktop.log"); }
};

}  // namespace tovana::shell::support
