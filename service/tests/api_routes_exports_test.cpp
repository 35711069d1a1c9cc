// The export routes when compressing fails: memory running out in a deflate run, on a worker
// thread or on the request's own thread, answers 500 and the service goes on serving, exports
// included. The service runs in this process so that the failure can be injected.
#include <gtest/gtest.h>

#include <string>

#include "api_routes_fixture.h"
#include "deflate_faults.h"

namespace tovana::api {
namespace {

using testing::FailingRuns;

TEST(ExportRoutes, AFailedDeflateRunAnswers500AndTheServiceGoesOn) {
  testing::InProcessService svc;
  // Four voters of long distinct texts: shared strings of several deflate runs.
  for (int i = 0; i < 4; ++i) {
    auto body = testing::voterBody(fmt::format("R-{}", i), "First", "Last");
    int k = 0;
    for (auto& [key, value] : body.items()) {
      if (value.is_string() && key != "regnum" && key != "birthDate" && key != "regDate") {
        const int field = k++;
        value = std::string(30'000, static_cast<char>('a' + (i * 5 + field) % 26)) + std::to_string(field);
      }
    }
    ASSERT_EQ(svc.call("POST", "/v1/desktop/voters", body.dump()).status, 201);
  }

  testing::FailingRunHook hook;
  ASSERT_EQ(svc.call("GET", "/v1/desktop/voters/export.xlsx").status, 200);
  const bool workers = testing::gWorkerRuns > 0;
  for (auto failing : {FailingRuns::OnWorkers, FailingRuns::OnCaller}) {
    if (failing == FailingRuns::OnWorkers && !workers) continue;  // a single core: every run is the request's
    SCOPED_TRACE(static_cast<int>(failing));
    testing::gFailingRuns = failing;
    for (const char* target : {"/v1/desktop/voters/export.xlsx", "/v1/desktop/reports/export.xlsx?type=zone"}) {
      auto failed = svc.call("GET", target);
      EXPECT_EQ(failed.status, 500) << target;
      EXPECT_EQ(failed.body, testing::errorBody("", "local service error")) << target;
    }
    testing::gFailingRuns = FailingRuns::None;
    EXPECT_EQ(svc.call("GET", "/v1/desktop/imports").status, 200);
    auto book = svc.call("GET", "/v1/desktop/voters/export.xlsx");
    EXPECT_EQ(book.status, 200);
    EXPECT_EQ(book.header("Content-Length"), std::to_string(book.body.size()));
  }
}

}  // namespace
}  // namespace tovana::api
