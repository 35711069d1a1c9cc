// Crash consistency of the real program: writes are driven over HTTP (set-up, analytics choice,
// voters, edits, marks and corrections, imports, backups, restores, lock and sign-in) and the
// program is killed with SIGKILL at random moments. After every kill it starts again on the same
// data directory, and then the vault record parses, the vault opens and signs in (which runs the
// integrity check), every write that was answered with success is there, the one write in flight
// is either wholly there or wholly absent, and a backup file under its final name is complete.
//
// TOVANA_CRASH_KILLS (default 250) and TOVANA_CRASH_SECONDS (default 100) bound the loop; a slow
// machine goes on past the seconds until it has seen at least 20 kills (or the kills asked for).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "workbook_fixtures.h"

namespace tovana::reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

json parse(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// What the workspace holds, as far as the test knows it.
struct Model {
  std::map<std::string, std::string> voters;  // id -> first name
  std::set<std::string> marked;               // voter ids marked in the election
  std::string telemetry = "disabled";
  bool operator==(const Model&) const = default;
};

enum class Op { None, Create, Update, Mark, Unmark, Privacy, Backup, Restore, Import, Lock };

// The request that had no answer when the program died.
struct Pending {
  Op op = Op::None;
  std::string voterId;
  std::string value;  // the new first name, regnum, telemetry choice or backup path
};

class CrashLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    backups_ = dir_.file("backups");
    std::filesystem::create_directories(testing::fsPath(backups_));
    workbookBytes_ = testing::workbookFixture("crash_import.xlsx");
    ASSERT_FALSE(workbookBytes_.empty());
  }

  // --- requests --------------------------------------------------------------------------

  // Three new voters the first time; later uploads skip them as duplicates.
  HttpAnswer importUpload(Service& s) {
    const std::string& bytes = workbookBytes_;
    const std::string b = "reliabilityBoundary7";
    std::string body = "--" + b +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"import.xlsx\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       bytes + "\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nsupplementary\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"strategy\"\r\n\r\nskip\r\n--" + b + "--\r\n";
    return s.call("POST", "/v1/desktop/imports", body, {{"Content-Type", "multipart/form-data; boundary=" + b}});
  }

  // Reads voters and marks; nullopt when a read fails.
  std::optional<Model> observe(Service& s) {
    Model m;
    for (int page = 1; votersServed_; page++) {
      auto a = s.call("GET", "/v1/desktop/voters?page_size=100&page=" + std::to_string(page));
      if (a.status != 200) return std::nullopt;
      json j = parse(a);
      for (auto& v : j["items"]) m.voters[v["id"].get<std::string>()] = v["firstName"].get<std::string>();
      if (j["items"].size() < 100) break;
    }
    if (!electionId_.empty()) {
      auto a = s.call("GET", "/v1/desktop/voters?page_size=100&vote_status=marked&election_id=" + electionId_);
      if (a.status != 200) return std::nullopt;
      const json j = parse(a);
      for (const auto& v : j["items"]) m.marked.insert(v["id"].get<std::string>());
    }
    auto b = s.call("GET", "/v1/desktop/bootstrap");
    if (b.status != 200) return std::nullopt;
    m.telemetry = parse(b).value("telemetry", "");
    return m;
  }

  // Empty when `seen` is what `expected` allows with `pending` done or not; else what differs.
  std::string differences(const Model& expected, const Model& seen, const Pending& p) {
    std::string out;
    for (const auto& [id, name] : expected.voters) {
      auto it = seen.voters.find(id);
      if (it == seen.voters.end()) {
        out += "voter " + id + " is missing; ";
      } else if (it->second != name && !(p.op == Op::Update && p.voterId == id && it->second == p.value)) {
        out += "voter " + id + " has \"" + it->second + "\", not \"" + name + "\"; ";
      }
    }
    for (const auto& [id, name] : seen.voters) {
      // Voters nobody was told about: the create in flight, or rows of an import job that went on
      // after its answer.
      if (expected.voters.count(id) == 0 && name != "Imported" && !(p.op == Op::Create && name == p.value)) {
        out += "voter " + id + " (\"" + name + "\") appeared; ";
      }
    }
    for (const auto& [id, name] : expected.voters) {
      const bool want = expected.marked.count(id) > 0;
      const bool have = seen.marked.count(id) > 0;
      const bool inFlight = p.voterId == id && ((p.op == Op::Mark && have) || (p.op == Op::Unmark && !have));
      if (want != have && !inFlight) out += "voter " + id + (have ? " is marked; " : " lost its mark; ");
    }
    if (seen.telemetry != expected.telemetry && !(p.op == Op::Privacy && seen.telemetry == p.value)) {
      out += "analytics choice is " + seen.telemetry + "; ";
    }
    return out;
  }

  // The searches answer from what the restarted program holds: a few voters found by their own
  // first name (at the desk, with their marks), and a report over everyone.
  void searchesAgree(const Model& seen) {
    if (seen.voters.empty()) return;
    for (int k = 0; k < 3; k++) {
      auto it = std::next(seen.voters.begin(), static_cast<long>(rng_() % seen.voters.size()));
      std::string q;
      for (char ch : it->second) q += ch == ' ' ? std::string("%20") : std::string(1, ch);
      std::string target = "/v1/desktop/voters?page_size=100&q=" + q;
      if (!electionId_.empty()) target += "&election_id=" + electionId_;
      auto a = service_->call("GET", target);
      ASSERT_EQ(a.status, 200) << a.body;
      const json page = parse(a);
      bool found = false;
      for (const auto& v : page["items"]) {
        if (v["id"] != it->first) continue;
        found = true;
        if (!electionId_.empty()) EXPECT_EQ(v["marked"].get<bool>(), seen.marked.count(it->first) > 0) << it->first;
      }
      EXPECT_TRUE(found || page["total"].get<int64_t>() > 100) << "search for " << it->second << " misses " << it->first;
    }
    auto report = service_->call("GET", "/v1/desktop/reports/summary?type=zone");
    ASSERT_EQ(report.status, 200) << report.body;
    EXPECT_EQ(parse(report)["total"].get<size_t>(), seen.voters.size());
  }

  static std::string shortIds(const std::set<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += id.substr(0, 8) + " ";
    return out;
  }

  // Starts the program after a kill and checks everything it holds.
  void restartAndCheck(Pending pending) {
    // The vault record is never seen half-written.
    const std::string record = testing::readAll(dir_.file("data/tovana-vault.json"));
    if (!record.empty()) {
      ASSERT_FALSE(json::parse(record, nullptr, false).is_discarded()) << "torn vault record:\n" << record;
    }
    service_ = std::make_unique<Service>(dir_);
    ASSERT_TRUE(service_->ready()) << service_->process().stderrText();
    auto ready = parse(testing::httpRequest(service_->addr(), "GET", "/readyz"));
    ASSERT_EQ(ready["vault_state"], "locked") << ready.dump();
    auto unlock = service_->call("POST", "/v1/desktop/unlock", unlockBody());
    ASSERT_EQ(unlock.status, 200) << unlock.body << service_->process().stderrText();

    // A backup under its final name is whole: it opens with the password.
    auto inspect = [&](const std::string& path) {
      return service_->call("POST", "/v1/desktop/restores/inspect",
                            json{{"source", path}, {"password", kPassword}}.dump());
    };
    if (pending.op == Op::Backup && std::filesystem::exists(testing::fsPath(pending.value))) {
      auto a = inspect(pending.value);
      ASSERT_EQ(a.status, 200) << "partial backup under its final name: " << a.body;
      snapshots_[pending.value] = model_;  // it holds what was there when it was taken
    }
    if (!snapshots_.empty() && rng_() % 8 == 0) {
      auto it = std::next(snapshots_.begin(), static_cast<long>(rng_() % snapshots_.size()));
      ASSERT_EQ(inspect(it->first).status, 200) << it->first;
    }

    auto seen = observe(*service_);
    ASSERT_TRUE(seen.has_value());
    std::string diff = differences(model_, *seen, pending);
    if (!diff.empty() && pending.op == Op::Restore) {
      // The restore in flight may have completed: then the backup's content is what counts.
      std::string other = differences(snapshots_[pending.value], *seen, Pending{});
      if (other.empty()) diff.clear();
    }
    if (!diff.empty()) {
      std::string recent;
      for (size_t i = journal_.size() > 20 ? journal_.size() - 20 : 0; i < journal_.size(); i++) recent += journal_[i] + "\n";
      FAIL() << diff << "\nmarked: expected " << shortIds(model_.marked) << " seen " << shortIds(seen->marked)
             << "\nafter a kill during op " << static_cast<int>(pending.op) << "; the last writes:\n" << recent;
    }
    searchesAgree(*seen);
    journal_.push_back("-- kill");
    model_ = *seen;
    locked_ = false;
  }

  // --- the writes ------------------------------------------------------------------------

  // One write; false when it got no answer (the program is gone).
  bool step(Service& s, Pending& pending) {
    if (locked_) {
      auto a = s.call("POST", "/v1/desktop/unlock", unlockBody());
      if (a.status == 0) return false;
      locked_ = a.status != 200;
      return true;
    }
    std::vector<Op> ops = {Op::Privacy, Op::Lock};
    if (votersServed_) {
      ops.insert(ops.end(), {Op::Update, Op::Update, Op::Update});
      if (model_.voters.size() < 60) ops.insert(ops.end(), {Op::Create, Op::Create});
      if (!electionId_.empty()) ops.insert(ops.end(), {Op::Mark, Op::Mark, Op::Unmark});
      if (importsServed_) ops.push_back(Op::Import);
    }
    if (backupsServed_) {
      ops.push_back(Op::Backup);
      if (!snapshots_.empty()) ops.push_back(Op::Restore);
    }
    pending = Pending{ops[rng_() % ops.size()], {}, {}};
    auto anyVoter = [&]() -> std::string {
      if (model_.voters.empty()) return {};
      return std::next(model_.voters.begin(), static_cast<long>(rng_() % model_.voters.size()))->first;
    };
    const std::string n = std::to_string(counter_++);
    HttpAnswer a;
    switch (pending.op) {
      case Op::Create: {
        pending.value = "Created " + n;
        a = s.call("POST", "/v1/desktop/voters",
                   json{{"regnum", "R-" + n}, {"firstName", pending.value}, {"lastName", "Voter"}}.dump());
        if (a.status == 201) model_.voters[parse(a)["id"].get<std::string>()] = pending.value;
        break;
      }
      case Op::Update: {
        pending.voterId = anyVoter();
        if (pending.voterId.empty()) return true;
        pending.value = "Edited " + n;
        auto current = s.call("GET", "/v1/desktop/voters/" + pending.voterId);
        if (current.status == 0) return false;
        json body = parse(current);
        json input = json::object();
        for (const char* k : {"regnum", "regDate", "pa", "division", "lastName", "middleName", "otherName", "houseNo",
                              "street", "dStreet", "birthDate", "age", "doc_type", "occupation", "workplace", "gender",
                              "vote_pref", "tel", "zone", "street_capt"}) {
          if (body.contains(k)) input[k] = body[k];
        }
        input["firstName"] = pending.value;
        a = s.call("PUT", "/v1/desktop/voters/" + pending.voterId, input.dump());
        if (a.status == 200) model_.voters[pending.voterId] = pending.value;
        break;
      }
      case Op::Mark:
      case Op::Unmark: {
        pending.voterId = anyVoter();
        if (pending.voterId.empty()) return true;
        const std::string path = "/v1/desktop/elections/" + electionId_ + "/voters/" + pending.voterId + "/mark";
        if (pending.op == Op::Mark) {
          a = s.call("POST", path);
          if (a.status == 200) model_.marked.insert(pending.voterId);
        } else {
          a = s.call("DELETE", path, R"({"reason":"entered at the wrong desk"})");
          if (a.status == 200) model_.marked.erase(pending.voterId);
        }
        break;
      }
      case Op::Privacy: {
        pending.value = model_.telemetry == "enabled" ? "disabled" : "enabled";
        a = s.call("PUT", "/v1/desktop/privacy", json{{"telemetry", pending.value}}.dump());
        if (a.status == 204) model_.telemetry = pending.value;
        break;
      }
      case Op::Backup: {
        pending.value = backups_ + "/b" + n + ".tovana-backup";
        a = s.call("POST", "/v1/desktop/backups", json{{"destination", pending.value}}.dump());
        if (a.status == 201) snapshots_[pending.value] = model_;
        break;
      }
      case Op::Restore: {
        auto it = std::next(snapshots_.begin(), static_cast<long>(rng_() % snapshots_.size()));
        pending.value = it->first;
        a = s.call("POST", "/v1/desktop/restores",
                   json{{"source", pending.value}, {"password", kPassword}, {"confirmed", true}}.dump());
        if (a.status == 200) model_ = it->second;
        if (a.status == 200) restores_++;
        break;
      }
      case Op::Import: {
        a = importUpload(s);
        break;
      }
      case Op::Lock: {
        a = s.call("POST", "/v1/desktop/lock");
        if (a.status == 204) locked_ = true;
        break;
      }
      case Op::None: break;
    }
    journal_.push_back(std::to_string(static_cast<int>(pending.op)) + " " + pending.voterId + " " + pending.value +
                       " -> " + std::to_string(a.status));
    if (a.status == 0) return false;
    EXPECT_LT(a.status, 500) << a.body;
    pending = Pending{};
    return true;
  }

  TempDir dir_;
  std::string backups_, workbookBytes_;
  std::unique_ptr<Service> service_;
  std::mt19937 rng_{std::random_device{}()};
  Model model_;
  std::map<std::string, Model> snapshots_;  // acknowledged backups and what they hold
  std::string electionId_;
  bool votersServed_ = false, importsServed_ = false, backupsServed_ = false, locked_ = false;
  long counter_ = 0, restores_ = 0;
  std::vector<std::string> journal_;  // the writes and their answers, shown when a check fails
};

TEST_F(CrashLoop, EveryAnsweredWriteSurvivesSigkill) {
  const long kills = envNumber("TOVANA_CRASH_KILLS", 250);
  const auto budget = std::chrono::seconds(envNumber("TOVANA_CRASH_SECONDS", 100));
  const long least = std::min(kills, 20L);
  // Only a fault makes the least number of kills take this long.
  const auto cap = budget + std::chrono::seconds(300);
  const auto start = Clock::now();
  long done = 0;

  // Set-up itself, killed part-way: the workspace is either not configured or complete.
  for (int attempt = 0;; attempt++) {
    service_ = std::make_unique<Service>(dir_);
    ASSERT_TRUE(service_->ready()) << service_->process().stderrText();
    auto state = parse(testing::httpRequest(service_->addr(), "GET", "/readyz"))["vault_state"];
    if (state == "locked") {
      ASSERT_EQ(service_->call("POST", "/v1/desktop/unlock", unlockBody()).status, 200);
      break;
    }
    ASSERT_EQ(state, "unconfigured");
    if (attempt >= 6) {
      ASSERT_EQ(service_->call("POST", "/v1/desktop/setup", setupBody()).status, 201);
      break;
    }
    std::thread t([&] { (void)service_->call("POST", "/v1/desktop/setup", setupBody()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 400));
    service_->kill();
    t.join();
    done++;
  }

  votersServed_ = serves(*service_, "GET", "/v1/desktop/voters");
  importsServed_ = serves(*service_, "GET", "/v1/desktop/imports");
  backupsServed_ = serves(*service_, "POST", "/v1/desktop/backups");
  if (votersServed_) {
    auto e = service_->call("POST", "/v1/desktop/elections", R"({"name":"General","election_date":"2026-11-03"})");
    ASSERT_EQ(e.status, 201) << e.body;
    electionId_ = parse(e)["id"].get<std::string>();
    ASSERT_EQ(service_->call("PUT", "/v1/desktop/elections/" + electionId_ + "/status", R"({"status":"active"})")
                  .status,
              200);
    for (int i = 0; i < 5; i++) {
      auto v = service_->call("POST", "/v1/desktop/voters",
                              json{{"regnum", "S-" + std::to_string(i)}, {"firstName", "Seed"}, {"lastName", "V"}}.dump());
      ASSERT_EQ(v.status, 201) << v.body;
      model_.voters[parse(v)["id"].get<std::string>()] = "Seed";
    }
  }

  while (done < kills && (Clock::now() - start < budget || (done < least && Clock::now() - start < cap))) {
    Pending pending;
    std::atomic<bool> stop{false};
    std::thread driver([&] {
      while (!stop.load()) {
        if (!step(*service_, pending)) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 500));
    service_->kill();
    stop = true;
    driver.join();
    done++;
    restartAndCheck(pending);
    if (HasFatalFailure()) return;
  }
  std::printf("crash loop: %ld kills survived in %lld s (voters %s, imports %s, backups %s; %zu voters, %ld restores)\n",
              done, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
              votersServed_ ? "driven" : "not served", importsServed_ ? "driven" : "not served",
              backupsServed_ ? "driven" : "not served", model_.voters.size(), restores_);
  EXPECT_GE(done, least);
  EXPECT_EQ(service_->stop(), 0);
}

}  // namespace
}  // namespace tovana::reliability
