// Resource bounds of the real program: a zip bomb upload and a backup whose vault record asks for
// the largest key-derivation memory keep the program's resident memory under a stated bound, and
// a thousand idle connections do not keep others from being served. The measured peaks are
// printed; the bounds are checked only in builds without sanitizers, whose shadow memory would
// count against them.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOVANA_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVANA_UNDER_SANITIZER 1
#endif
#endif
#ifndef TOVANA_UNDER_SANITIZER
#define TOVANA_UNDER_SANITIZER 0
#endif

namespace tovana::reliability {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpConnection;

class ResourceBounds : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // A thousand connections need more descriptors than the usual soft limit, here and in the
    // program, which inherits the raised limit.
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
      rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
      (void)setrlimit(RLIMIT_NOFILE, &rl);
    }
#endif
    service_ = std::make_unique<Service>(dir_);
    ASSERT_TRUE(service_->ready()) << service_->process().stderrText();
    ASSERT_EQ(service_->call("POST", "/v1/desktop/setup", setupBody()).status, 201);
    ASSERT_GE(peakMiB(), 0);
  }

  long peakMiB() const { return service_->process().peakMemoryMiB(); }

  TempDir dir_;
  std::unique_ptr<Service> service_;
};

TEST_F(ResourceBounds, ZipBombUploadStaysUnderItsMemoryBound) {
  // About 2 GiB of valid sheet XML in a package of a few MiB (fixtures/make_zip_bomb.py).
#ifdef _WIN32
  // A Windows program cannot start the Linux python: the Windows run makes the bomb beforehand.
  const char* made = std::getenv("TOVANA_ZIP_BOMB");
  ASSERT_NE(made, nullptr);
  const std::string bomb = made;
#else
  const std::string bomb = dir_.file("bomb.xlsx");
  const std::string maker = TOVANA_SOURCE_DIR "/service/tests/fixtures/make_zip_bomb.py";
  ASSERT_EQ(testing::runCommand(testing::oraclePython() + " " + maker + " " + bomb), 0);
#endif
  const std::string bytes = testing::readAll(bomb);
  ASSERT_LT(bytes.size(), 25u << 20);
  const long before = peakMiB();

  const std::string b = "bombBoundary";
  const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bomb.xlsx\"\r\n\r\n" +
                           bytes + "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nsupplementary\r\n--" +
                           b + "\r\nContent-Disposition: form-data; name=\"strategy\"\r\n\r\nskip\r\n--" + b + "--\r\n";
  const auto start = std::chrono::steady_clock::now();
  auto a = service_->call("POST", "/v1/desktop/imports", body, {{"Content-Type", "multipart/form-data; boundary=" + b}});
  std::string status;
  if (a.status == 202) {
    const std::string id = json::parse(a.body)["id"];
    for (int i = 0; i < 1200; i++) {
      auto job = json::parse(service_->call("GET", "/v1/desktop/imports/" + id).body);
      status = job.value("status", "") + " " + job.value("error_code", "");
      if (job.value("status", "") != "validating" && job.value("status", "") != "processing") break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status.substr(0, 7), "failed ");
  } else {
    EXPECT_EQ(a.status, 400) << a.body;  // refused before a job exists: as good
  }
  const long peak = peakMiB();
  std::printf("zip bomb: %zu-byte package, about 2 GiB of sheet XML; job %s after %lld ms; peak RSS %ld MiB (%ld before)\n",
              bytes.size(), status.c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()),
              peak, before);
  if (!TOVANA_UNDER_SANITIZER) {
    EXPECT_LT(peak, 256) << "MiB";
  }
  EXPECT_EQ(service_->call("GET", "/v1/desktop/summary").status, 200);
  auto voters = json::parse(service_->call("GET", "/v1/desktop/voters").body);
  EXPECT_EQ(voters["total"], 0);  // nothing of the refused workbook was imported
}

TEST_F(ResourceBounds, BackupAskingForTheLargestKeyCostStaysUnderItsMemoryBound) {
  // A vault record at the largest memory cost the checks accept (1 GiB, with the fewest passes),
  // and a payload that fails to open: the derivation runs in full, then the file is refused.
  const json envelope = {{"version", 1},
                         {"database", "tovana-workspace.db"},
                         {"kdf", "argon2id"},
                         {"salt", "c2FsdHNhbHRzYWx0c2FsdHNhbHRzYWx0c2FsdHNhbHQ"},
                         {"memory_kib", 1048576},
                         {"iterations", 2},
                         {"parallelism", 16},
                         {"created_at", "2026-08-15T02:17:41.5Z"}};
  const std::string header = json{{"version", 1}, {"envelope", envelope}, {"nonce", std::string(32, 'A')}}.dump();
  std::string file = "TOVANA-BACKUP-V1\n";
  for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<char>((header.size() >> shift) & 0xff));
  file += header + std::string(4096, '\x5a');
  const std::string path = dir_.file("costly.tovana-backup");
  testing::writeAll(path, file);

  const long before = peakMiB();
  auto a = service_->call("POST", "/v1/desktop/restores/inspect", json{{"source", path}, {"password", kPassword}}.dump());
  EXPECT_EQ(a.body,
            "{\"code\":\"INVALID_BACKUP\",\"error\":\"The selected backup could not be authenticated or read.\"}\n");
  const long peak = peakMiB();
  std::printf("costly backup record: 1 GiB Argon2id, 16 lanes; peak RSS %ld MiB (%ld before)\n", peak, before);
  if (!TOVANA_UNDER_SANITIZER) {
    EXPECT_LT(peak, 1024 + 160) << "MiB";
  }
  EXPECT_EQ(service_->call("GET", "/v1/desktop/summary").status, 200);
}

TEST_F(ResourceBounds, AThousandIdleConnectionsLeaveOthersServed) {
#ifndef _WIN32
  struct rlimit rl {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 1100) GTEST_SKIP() << "open-file limit of " << rl.rlim_cur << " is too low for this test";
#endif

  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 1000; i++) {
    idle.push_back(std::make_unique<HttpConnection>(service_->addr()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    // Half say nothing at all; half finish one request and stay open between requests.
    if (i % 2 == 1) {
      ASSERT_EQ(idle.back()->request("GET", "/healthz").status, 200) << i;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; i++) {
    auto a = service_->call("GET", "/v1/desktop/summary");
    ASSERT_EQ(a.status, 200) << i;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("1000 idle connections: 20 requests on fresh connections served in %lld ms; peak RSS %ld MiB\n",
              static_cast<long long>(ms.count()), peakMiB());
  // At most 128 are kept: the earliest idle ones were closed to make room, and a tokenless request
  // never keeps its connection.
  EXPECT_TRUE(idle[0]->waitClosed(testing::kEventWait));
  EXPECT_TRUE(idle[1]->waitClosed(testing::kEventWait));
  idle.clear();
  EXPECT_EQ(service_->stop(), 0);
}

}  // namespace
}  // namespace tovana::reliability
