// What reading a backup source costs the real service when the file is not a backup: a 1 GiB file
// (sparse, all zeros) is inspected once, restored from once, and inspected three times at once.
// Prints the rise of the service's peak resident memory (VmHWM, reset before each phase) and the
// wall time of each phase.
// Usage: backup_source_bench [MiB]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/service_process.h"
#include "support/test_support.h"

using namespace tovana::testing;
using Clock = std::chrono::steady_clock;

namespace {

// A field of /proc/<pid>/status in KiB.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Sets the peak resident size back to the current one.
void resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

// The answer's status; reading a large file may take longer than the test client's usual wait.
int post(const std::string& addr, const std::string& target, const std::string& body) {
  HttpConnection c(addr);
  c.sendRaw("POST " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nX-Tovana-Bootstrap: " + kTestToken +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body);
  return c.readAnswer(false, std::chrono::minutes(5)).status;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  TempDir dir;
  const std::string source = dir.file("not-a-backup.bin");
  {
    int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(mib) << 20) != 0) return std::fprintf(stderr, "make file\n"), 1;
    close(fd);
  }
  ServiceProcess service(ServiceProcess::defaultEnv(dir));
  auto addr = service.waitReady();
  if (!addr) return std::fprintf(stderr, "service did not start: %s\n", service.stderrText().c_str()), 1;
  const pid_t pid = service.pid();

  const std::string inspect = nlohmann::json{{"source", source}, {"password", "any password at all"}}.dump();
  const std::string restore =
      nlohmann::json{{"source", source}, {"password", "any password at all"}, {"confirmed", true}}.dump();
  auto phase = [&](const char* name, int parallel, const std::string& target, const std::string& body) {
    resetPeak(pid);
    const long before = statusKiB(pid, "VmRSS");
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    std::vector<int> status(static_cast<size_t>(parallel));
    for (int i = 0; i < parallel; i++) {
      threads.emplace_back([&, i] { status[static_cast<size_t>(i)] = post(*addr, target, body); });
    }
    for (auto& t : threads) t.join();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const long peak = statusKiB(pid, "VmHWM");
    std::printf("%-22s peak rise %+7.0f MiB  %7.0f ms  status", name, static_cast<double>(peak - before) / 1024, ms);
    for (int s : status) std::printf(" %d", s);
    std::printf("\n");
  };
  std::printf("source: %ld MiB of zeros\n", mib);
  phase("inspect", 1, "/v1/desktop/restores/inspect", inspect);
  phase("restore", 1, "/v1/desktop/restores", restore);
  phase("inspect, 3 at once", 3, "/v1/desktop/restores/inspect", inspect);
  return 0;
}
