// The POSIX half of the service program's test helper: fork and exec with its output in files,
// signals, and /proc for its memory.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/service_process.h"

namespace tovana::testing {

void ServiceProcess::start(const std::vector<std::string>& vars, const std::string& program) {
  // The copy owns the strings that envp points into, so they stay alive until execve.
  std::vector<std::string> env = vars;
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Paths and the program name are built before fork, so the child only calls open, dup2, execve
  // and _exit.
  std::string out = dir_.file("stdout");
  std::string err = dir_.file("stderr");
  std::string bin = program.empty() ? std::string(TOVANA_SERVICE_BINARY) : program;

  pid_ = fork();
  if (pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit status 127 is what reap reports when the output files cannot be opened or execve fails.
    if (o < 0 || e < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    // The program gets no arguments beyond its own path.
    char* argv[] = {bin.data(), nullptr};
    execve(bin.c_str(), argv, envp.data());
    _exit(127);
  }
}

std::optional<int> ServiceProcess::reap(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
    // A child ended by a signal rather than by exit is reported as -1.
    if (r == pid_) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // Polls every 5 ms until the deadline; nullopt means it had not exited by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ServiceProcess::send(Stop how) {
  const int sig = how == Stop::interrupt ? SIGINT : how == Stop::terminate ? SIGTERM : SIGKILL;
  ::kill(static_cast<pid_t>(pid_), sig);
}

long ServiceProcess::peakMemoryMiB() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // VmHWM is given in kB: "VmHWM:   20480 kB" gives 20480 / 1024 = 20 MiB; atol skips the
    // spaces. -1 means no such line was read.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

}  // namespace tovana::testing
