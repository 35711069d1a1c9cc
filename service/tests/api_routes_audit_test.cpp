// Audit routes against the real program: the listing after an import and its failures, whose
// cause goes only to the log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "api_routes_fixture.h"

namespace tovana::api {
namespace {

// One program for the suite, its register imported through the route.
class AuditRoutes : public testing::ImportedRegister {};

TEST_F(AuditRoutes, AuditListing) {
  auto page = svc_->json("GET", "/v1/desktop/audit?entity_type=import&action=import.completed&page=%2B1&page_size=1");
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["page_size"], 1);
  EXPECT_GE(page["total"], 1);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["action"], "import.completed");

  for (const std::string q : {"from=2026-13-01", "to=yesterday"}) {
    SCOPED_TRACE(q);
    auto a = svc_->call("GET", "/v1/desktop/audit?" + q);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "{\"error\":\"local service error\"}\n");
  }
  // The cause goes only to the log.
  EXPECT_NE(svc_->process().stderrText().find("audit start date must use YYYY-MM-DD"), std::string::npos);
}

}  // namespace
}  // namespace tovana::api
