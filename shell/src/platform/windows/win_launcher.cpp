#include "platform/windows/win_launcher.h"

#include <atomic>
#include <string>

namespace tovana::platform {

namespace {

constexpr DWORD kReadChunk = 65536;
// How often the watch looks for the child's output while it runs and writes nothing.
constexpr DWORD kPollInterval = 25;

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// A command line that names the program alone. A Windows path holds no quote, and a program's
// path never ends in a separator, so quoting it whole is how the C runtime splits it back.
std::wstring command_line_of(const std::wstring& program) { return L"\"" + program + L"\""; }

struct Pipe {
  OwnedHandle ours, theirs;
};

// An anonymous pipe with neither end inheritable; the child's end is made inheritable on its own.
Result<Pipe> make_pipe(bool child_reads) {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return win_error("create a pipe");
  Pipe p;
  p.ours.reset(child_reads ? w : r);
  p.theirs.reset(child_reads ? r : w);
  if (!SetHandleInformation(p.theirs.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return win_error("make a pipe's end inheritable");
  }
  return p;
}

}  // namespace

std::wstring environment_block(const wchar_t* inherited, const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::wstring> names;
  for (const auto& [k, v] : added) names.push_back(to_wide(k));
  std::wstring block;
  for (const wchar_t* e = inherited; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
    const std::wstring_view entry(e);
    // Names may begin with "=" (the system's per-drive folders): the separator is a later one.
    const size_t eq = entry.find(L'=', 1);
    const std::wstring_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& n : names) replaced = replaced || same_name(n, name);
    if (replaced) continue;
    block.append(entry);
    block.push_back(L'\0');
  }
  for (size_t i = 0; i < added.size(); ++i) {
    // A name given twice keeps its later value.
    bool later = false;
    for (size_t j = i + 1; j < added.size(); ++j) later = later || same_name(names[i], names[j]);
    if (later) continue;
    block.append(names[i]);
    block.push_back(L'=');
    block.append(to_wide(added[i].second));
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct WinLauncher::Watch {
  OwnedHandle process;
  DWORD pid = 0;
  OwnedHandle input, output, error;  // our ends
  std::shared_ptr<ChildEventChannel> events;
  std::thread thread;
  std::atomic<bool> ended{false};     // the process ended and its pipes are drained
  std::atomic<bool> finished{false};  // the thread is done with everything
  std::atomic<bool> quiet{false};     // the launcher is going: no further events

  // The child's output and error are read as they come, never by a read that waits for a pipe to
  // close: under Wine a console host started for a windowless child can keep the pipes' write ends
  // after the child has ended, and such a read would never return. Once the process has ended,
  // what is left in the pipes is read and the watch ends.
  void run() {
    struct Source {
      HANDLE pipe;
      ChildEvent::Kind kind;
      bool open = true;
    };
    Source sources[2] = {{output.get(), ChildEvent::Kind::stdout_bytes}, {error.get(), ChildEvent::Kind::stderr_bytes}};
    std::string buf(kReadChunk, '\0');
    auto closed = [&](Source& src, const char* what) {
      const DWORD e = GetLastError();
      if (e != ERROR_BROKEN_PIPE && !quiet) events->push({ChildEvent::Kind::error, win_error(what, e).text()});
      src.open = false;
    };
    bool exited = false;
    for (;;) {
      bool read_any = false;
      for (auto& src : sources) {
        if (!src.open) continue;
        DWORD avail = 0;
        if (!PeekNamedPipe(src.pipe, nullptr, 0, nullptr, &avail, nullptr)) {
          closed(src, "read");
          continue;
        }
        if (avail == 0) continue;
        DWORD got = 0;
        if (!ReadFile(src.pipe, buf.data(), avail < kReadChunk ? avail : kReadChunk, &got, nullptr)) {
          closed(src, "read");
          continue;
        }
        if (got > 0) {
          events->push({src.kind, buf.substr(0, got)});
          read_any = true;
        }
      }
      if (!sources[0].open && !sources[1].open) break;
      if (read_any) continue;
      if (exited) break;  // ended, and nothing is left to read
      const DWORD w = WaitForSingleObject(process.get(), kPollInterval);
      if (w == WAIT_OBJECT_0) exited = true;  // one more pass takes what is left
      if (w == WAIT_FAILED) break;
    }
    const bool waited = WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0;
    if (!waited && !quiet) events->push({ChildEvent::Kind::error, win_error("wait for the child").text()});
    ended = true;
    if (waited && !quiet) events->push({ChildEvent::Kind::terminated, {}});
    events->close();
    finished = true;
  }
};

namespace {

class WinChild final : public ChildProcess {
 public:
  explicit WinChild(std::shared_ptr<WinLauncher::Watch> w) : w_(std::move(w)) {}
  // The handle is held until the watch goes, so the process id is never another program's.
  Status kill() override {
    if (w_->ended) return {};
    if (!TerminateProcess(w_->process.get(), 1)) {
      const DWORD e = GetLastError();
      // Access is denied once the process has ended by itself.
      if (WaitForSingleObject(w_->process.get(), 0) == WAIT_OBJECT_0) return {};
      return win_error("end the child", e);
    }
    return {};
  }
  std::string id() const override { return w_->ended ? std::string() : std::to_string(w_->pid); }

 private:
  std::shared_ptr<WinLauncher::Watch> w_;
};

}  // namespace

WinLauncher::WinLauncher() {
  job_.reset(CreateJobObjectW(nullptr, nullptr));
  if (job_.valid()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) job_.reset();
  }
}

WinLauncher::~WinLauncher() {
  std::vector<std::shared_ptr<Watch>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    all.swap(watches_);
  }
  for (auto& w : all) {
    w->quiet = true;
    if (!w->ended) (void)TerminateProcess(w->process.get(), 1);
  }
  for (auto& w : all) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void WinLauncher::reap_finished() {
  std::vector<std::shared_ptr<Watch>> done;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : done) w->thread.join();
}

Result<Launched> WinLauncher::launch(const LaunchSpec& spec) {
  reap_finished();
  if (!job_.valid()) return Error("the job object that ends the child with the program could not be made");
  TOVANA_ASSIGN(Pipe in, make_pipe(true));
  TOVANA_ASSIGN(Pipe out, make_pipe(false));
  TOVANA_ASSIGN(Pipe err, make_pipe(false));

  HANDLE inherit[3] = {in.theirs.get(), out.theirs.get(), err.theirs.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_mem(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_mem.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return win_error("prepare the child's attributes");
  struct AttrsGone {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsGone() { DeleteProcThreadAttributeList(a); }
  } attrs_gone{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr)) {
    return win_error("limit the child's handles");
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.theirs.get();
  si.StartupInfo.hStdOutput = out.theirs.get();
  si.StartupInfo.hStdError = err.theirs.get();
  si.lpAttributeList = attrs;

  const std::wstring program = to_wide(spec.program);
  std::wstring cmdline = command_line_of(program);
  LPWCH inherited = GetEnvironmentStringsW();
  std::wstring env = environment_block(inherited, spec.env);
  if (inherited != nullptr) FreeEnvironmentStringsW(inherited);

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                      env.data(), nullptr, &si.StartupInfo, &pi)) {
    return win_error("start " + spec.program);
  }
  OwnedHandle process(pi.hProcess), thread(pi.hThread);
  // In the job before it runs a single instruction: it can never outlive the program.
  if (!AssignProcessToJobObject(job_.get(), process.get())) {
    Error e = win_error("put the child into the program's job");
    TerminateProcess(process.get(), 1);
    return e;
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    Error e = win_error("let the child run");
    TerminateProcess(process.get(), 1);
    return e;
  }
  // Only the child holds its ends now, so our reads end when it does.
  in.theirs.reset();
  out.theirs.reset();
  err.theirs.reset();

  auto w = std::make_shared<Watch>();
  w->process = std::move(process);
  w->pid = pi.dwProcessId;
  w->input = std::move(in.ours);
  w->output = std::move(out.ours);
  w->error = std::move(err.ours);
  w->events = std::make_shared<ChildEventChannel>();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) {
      TerminateProcess(w->process.get(), 1);
      return Error("the launcher is stopping");
    }
    watches_.push_back(w);
    w->thread = std::thread([raw = w.get()] { raw->run(); });
  }
  return Launched{std::make_unique<WinChild>(w), w->events};
}

}  // namespace tovana::platform
