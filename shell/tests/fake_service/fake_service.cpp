// A stand-in for the local service in the desktop program's tests. TOVANA_FAKE_SERVICE_MODE picks
// what it does on its standard streams; TOVANA_FAKE_SERVICE_REPORT, when set, names a file that
// gets what it was started with (its variables; on Linux its signal mask and parent-death signal,
// on Windows whether it has a console and where the added variables stand in its environment).
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const char* kReady = "TOVANA_DESKTOP_READY {\"address\":\"127.0.0.1:4711\",\"version\":\"9.9.9\"}";

#ifdef _WIN32
void put(int fd, const std::string& s) {
  HANDLE h = GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  size_t off = 0;
  while (off < s.size()) {
    DWORD w = 0;
    if (!WriteFile(h, s.data() + off, static_cast<DWORD>(s.size() - off), &w, nullptr) || w == 0) return;
    off += w;
  }
}

[[noreturn]] void wait_forever() {
  for (;;) Sleep(INFINITE);
}

void usleep(unsigned us) { Sleep(us / 1000 == 0 ? 1 : us / 1000); }
#else
void put(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = write(fd, s.data() + off, s.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

[[noreturn]] void wait_forever() {
  for (;;) pause();
}
#endif

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "<unset>" : v;
}

#ifdef _WIN32
// The added variables' places in the environment block, in the block's order.
std::string added_order() {
  std::string out;
  LPWCH block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    const std::wstring entry(e);
    for (const wchar_t* name : {L"TOVANA_DESKTOP_TOKEN=", L"TOVANA_DESKTOP_DATA_DIR=", L"TOVANA_DESKTOP_ADDR="}) {
      if (entry.rfind(name, 0) == 0) out += (out.empty() ? "" : ",") + std::string(entry.begin(), entry.begin() + entry.find(L'='));
    }
  }
  FreeEnvironmentStringsW(block);
  return out;
}
#endif

void report() {
  const char* path = std::getenv("TOVANA_FAKE_SERVICE_REPORT");
  if (path == nullptr) return;
  std::ofstream out(path, std::ios::binary);
  out << "token=" << env("TOVANA_DESKTOP_TOKEN") << "\n"
      << "data_dir=" << env("TOVANA_DESKTOP_DATA_DIR") << "\n"
      << "addr=" << env("TOVANA_DESKTOP_ADDR") << "\n"
      << "inherited=" << env("TOVANA_FAKE_SERVICE_INHERITED") << "\n";
#ifdef _WIN32
  out << "console=" << (GetConsoleWindow() == nullptr ? "none" : "shown") << "\n"
      << "order=" << added_order() << "\n"
      << "pid=" << GetCurrentProcessId() << "\n";
#else
  std::ifstream status("/proc/self/status");
  std::string line, sigblk;
  while (std::getline(status, line))
    if (line.rfind("SigBlk:", 0) == 0) sigblk = line.substr(7);
  int deathsig = 0;
  prctl(PR_GET_PDEATHSIG, &deathsig);
  out << "sigblk=" << sigblk.substr(sigblk.find_first_not_of(" \t")) << "\n"
      << "deathsig=" << deathsig << "\n"
      << "pid=" << getpid() << "\n";
#endif
}

// A service log line as the real one writes it.
std::string log_line(const char* msg) {
  return std::string("{\"time\":\"2026-01-01T00:00:00Z\",\"level\":\"ERROR\",\"msg\":\"") + msg + "\"}\n";
}

}  // namespace

int main() {
  report();
  std::string mode = env("TOVANA_FAKE_SERVICE_MODE");
  if (mode == "ready") {
    put(1, std::string(kReady) + "\n");
    wait_forever();
  }
  if (mode == "ready-crlf") {
    put(1, std::string(kReady) + "\r\n");
    wait_forever();
  }
  if (mode == "ready-split") {
    std::string line = std::string(kReady) + "\n";
    for (size_t i = 0; i < line.size(); i += 7) {
      put(1, line.substr(i, 7));
      usleep(2000);
    }
    wait_forever();
  }
  if (mode == "ready-invalid") {
    put(1, "TOVANA_DESKTOP_READY not json\n");
    wait_forever();
  }
  if (mode == "ready-exit") {
    put(1, std::string(kReady) + "\n");
    return 0;
  }
  if (mode == "vault") {
    put(2, log_line("open local vault"));
    return 1;
  }
  if (mode == "bind") {
    put(2, log_line("bind local service"));
    return 1;
  }
  if (mode == "token") {
    put(2, log_line("TOVANA_DESKTOP_TOKEN must contain at least 32 characters"));
    return 1;
  }
  if (mode == "silent-exit") return 1;
  if (mode == "flood-ready" || mode == "flood-exit") {
    // 1 MiB of standard error before anything else; the vault message only after the kept part.
    std::string noise(1 << 20, 'x');
    noise.replace(20000, 16, "open local vault");
    put(2, noise);
    if (mode == "flood-exit") return 1;
    put(1, std::string(kReady) + "\n");
    wait_forever();
  }
  if (mode == "hang") wait_forever();
  std::fprintf(stderr, "unknown TOVANA_FAKE_SERVICE_MODE %s\n", mode.c_str());
  return 2;
}
