// Uploads leave nothing behind in freed memory: an allocation hook looks into every block the
// service frees while it receives a workbook upload and runs its import job, and finds none that
// still holds the upload's bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "api_routes_fixture.h"
#include "common/os.h"
#include "support/service_process.h"
#include "workbook_fixtures.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOVANA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVANA_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

constexpr char kMarker[] = "upload-marker-7f3a9c1e";
std::atomic<bool> gWatching{false};
std::atomic<int> gHits{0};
std::atomic<size_t> gLargestHit{0};
// The test's own thread builds and sends the upload: its blocks are not the service's.
thread_local bool tClient = false;

void inspectFreed(void* p) {
  if (p == nullptr || tClient || !gWatching.load(std::memory_order_relaxed)) return;
  const size_t n = tovana::os::allocatedSize(p);
  if (n < 256 || tovana::os::findBytes(p, n, kMarker, sizeof kMarker - 1) == nullptr) return;
  ++gHits;
  size_t seen = gLargestHit.load();
  while (n > seen && !gLargestHit.compare_exchange_weak(seen, n)) {
  }
}

}  // namespace

// (The Windows build has an operator delete of its own, which wipes every block: the hook cannot
// stand in front of it there.)
#if !defined(TOVANA_ADDRESS_SANITIZER) && !defined(_WIN32)
// The hook: every operator new block of this program is a malloc block, looked into when freed.
void* operator new(size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  inspectFreed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#endif

namespace tovana::api {
namespace {

TEST(UploadWiping, NoFreedBlockHoldsTheUpload) {
#ifdef TOVANA_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer owns the allocator";
#else
  tClient = true;
  // As the service program does at its start.
  wipeFreedMemory();
  const std::string book = tovana::testing::workbookFixture("marked.xlsx");
  ASSERT_NE(book.find(kMarker), std::string::npos);

  tovana::testing::InProcessService svc;
  const std::string body =
      tovana::testing::multipartBody({{"mode", std::nullopt, "master"},
                                      {"strategy", std::nullopt, "overwrite"},
                                      {"file", std::string("marked.xlsx"), book}});
  gWatching = true;
  auto started = svc.call("POST", "/v1/desktop/imports", body, tovana::testing::formHeaders());
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = nlohmann::json::parse(started.body)["id"];
  nlohmann::json job;
  for (int i = 0; i < 1000; i++) {
    job = nlohmann::json::parse(svc.call("GET", "/v1/desktop/imports/" + id).body);
    if (job["status"] != "validating" && job["status"] != "processing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(job["inserted_rows"], 20);
  // The connection threads and the job end, freeing whatever they still held.
  svc.stop();
  gWatching = false;
  EXPECT_EQ(gHits.load(), 0) << "freed blocks still held the upload; the largest was " << gLargestHit.load()
                             << " bytes";
#endif
}

}  // namespace
}  // namespace tovana::api
