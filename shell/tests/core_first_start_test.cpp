/*
 * Tests the check that runs once a pair of programs is installed. look_at_first_start reads the
 * runtime state of the started service and settles it three ways: it confirms the pair once the
 * service is ready, or it restores, records and then runs the previous program when the service
 * failed, or it abandons when restoring fails. watch_first_start calls the same check on a timer
 * until it is settled. The fixture's steps log their own names and whether the newest launch was
 * still unkilled at that moment, so the tests can check that the service is stopped only after the
 * restore.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/first_start.h"
#include "core/supervisor.h"
#include "shell_test_support.h"

namespace tovana::shell {
namespace {

using ::testing::ElementsAre;

// Steps that note what ran, and whether the service still ran at that moment.
struct FirstStartWatched : support::ScriptedApp {
  // Each entry is a step's name, tagged with whether the newest launch had a kill count of zero
  // when the step ran.
  std::vector<std::string> ran;
  bool fail_restore = false;

  // Reads the newest launch's kill counter, where zero means no stop was asked for yet. A launch
  // must exist, so every test calls start_local_service first.
  bool service_runs() { return *launcher.starts.back().kills == 0; }
  InstalledPairSteps steps() {
    auto step = [this](std::string name, bool fails = false) {
      return [this, name, fails]() -> Status {
        ran.push_back(name + (service_runs() ? " (before the stop)" : " (after the stop)"));
        if (fails) return Error(name + " failed");
        return {};
      };
    };
    // These follow the fields' order in InstalledPairSteps: confirm, restore, record, run
    // restored. Only restore can be made to fail.
    return {step("confirm"), step("restore", fail_restore), step("record"), step("run restored")};
  }
};

TEST_F(FirstStartWatched, ReadyServiceConfirmsThePairOnce) {
  start_local_service(app);
  // While the service has sent no ready line, the check answers starting and runs no step.
  EXPECT_EQ(look_at_first_start(*app, steps()), FirstStart::starting);
  EXPECT_TRUE(ran.empty());
  launcher.starts.back().out(R"(TOVANA_DESKTOP_READY {"address":"127.0.0.1:5","version":"0.5.0"})" "\n");
  EXPECT_EQ(look_at_first_start(*app, steps()), FirstStart::confirmed);
  EXPECT_THAT(ran, ElementsAre("confirm (before the stop)"));
}

TEST_F(FirstStartWatched, FailedServicePutsThePreviousPairBackAndRunsIt) {
  start_local_service(app);
  launcher.starts.back().err("vault could not be opened");
  launcher.starts.back().end();
  ASSERT_EQ(snap().status, kStatusFailed);
  EXPECT_EQ(look_at_first_start(*app, steps()), FirstStart::rolled_back);
  // The restored program must not find this one's service holding the workspace.
  EXPECT_THAT(ran, ElementsAre("restore (before the stop)", "record (before the stop)", "run restored (after the stop)"));
}

TEST_F(FirstStartWatched, PairThatCannotBePutBackStaysAndKeepsItsService) {
  fail_restore = true;
  start_local_service(app);
  launcher.starts.back().end();
  // When restore fails, record and run restored never run and the service is never stopped.
  EXPECT_EQ(look_at_first_start(*app, steps()), FirstStart::abandoned);
  EXPECT_THAT(ran, ElementsAre("restore (before the stop)"));
}

TEST_F(FirstStartWatched, WatchLooksUntilTheStartIsSettled) {
  std::function<bool()> tick;
  std::chrono::milliseconds period{0};
  start_local_service(app);
  // The scheduler stores the period and the tick so the test can drive each look itself. A tick
  // returns true while it needs to be called again.
  watch_first_start(app, steps(), [&](std::chrono::milliseconds p, std::function<bool()> t) {
    period = p;
    tick = std::move(t);
  });
  ASSERT_TRUE(tick);
  EXPECT_EQ(period, kFirstStartLook);
  EXPECT_TRUE(tick());
  EXPECT_TRUE(tick());
  launcher.starts.back().out(R"(TOVANA_DESKTOP_READY {"address":"127.0.0.1:5","version":"0.5.0"})" "\n");
  // The tick returns false once the start is settled, and confirm has run only once.
  EXPECT_FALSE(tick());
  EXPECT_THAT(ran, ElementsAre("confirm (before the stop)"));
}

}  // namespace
}  // namespace tovana::shell
