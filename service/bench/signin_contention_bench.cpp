// A clerk's correct sign-in while other clients keep sending wrong passwords: on an open workspace,
// `attackers` threads call Unlock with a wrong password in a loop while one clerk signs in with the
// right one every 200 ms. Every attempt is one Argon2id run through the service's derivation gate,
// so the clerk's latency shows how fairly the gate serves its waiters. Prints the clerk's median,
// 90th percentile and worst latency.
// Usage: signin_contention_bench [attackers] [clerk sign-ins]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "storage/vault.h"
#include "bench_setup.h"
#include "support/test_support.h"

using namespace tovana;
using namespace tovana::storage;
using Clock = std::chrono::steady_clock;

namespace {

using bench::kEmail;
using bench::kPassword;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int attackers = argc > 1 ? std::atoi(argv[1]) : 32;
  const int signins = argc > 2 ? std::atoi(argv[2]) : 15;
  const Context ctx = Context::background();
  tovana::testing::TempDir dir;
  auto vault = OpenVault(dir.path());
  if (!vault.ok()) return std::fprintf(stderr, "open vault: %s\n", vault.error().text().c_str()), 1;
  const auto req = bench::setupRequest();
  if (auto s = (*vault)->Setup(ctx, req); !s.ok()) return std::fprintf(stderr, "setup: %s\n", s.error().text().c_str()), 1;

  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < attackers; i++) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        (void)(*vault)->Unlock(ctx, kEmail, "wrong password, again");
        wrong++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the queue fill

  std::vector<double> clerk;
  int failed = 0;
  for (int i = 0; i < signins; i++) {
    const auto t0 = Clock::now();
    if (!(*vault)->Unlock(ctx, kEmail, kPassword).ok()) failed++;
    clerk.push_back(ms(Clock::now() - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  stop = true;
  for (auto& t : threads) t.join();

  std::sort(clerk.begin(), clerk.end());
  std::printf("%d clients sending wrong passwords (%ld attempts), %d correct sign-ins (%d refused)\n", attackers,
              wrong.load(), signins, failed);
  std::printf("correct sign-in  median %8.0f ms   p90 %8.0f ms   worst %8.0f ms\n", clerk[clerk.size() / 2],
              clerk[std::min(clerk.size() - 1, clerk.size() * 9 / 10)], clerk.back());
  return failed == 0 ? 0 : 1;
}
