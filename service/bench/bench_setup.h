// The administrator and set-up every benchmark's workspace is made with, and a made-up voter with
// every column filled.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "domain/voter_record.h"
#include "storage/setup.h"
#include "storage/sql.h"

namespace tovana::bench {

// The administrator's password and email that benchmarks set up with and sign in with.
inline constexpr const char* kPassword = "correct horse battery";
inline constexpr const char* kEmail = "ada@example.org";

// Both the workspace and its scope are named "North", and the idempotency key is the same on every
// call.
inline storage::SetupRequest setupRequest() {
  storage::SetupRequest req;
  req.idempotencyKey = "bench";
  req.organization = "County Board";
  req.workspaceName = "North";
  req.scopeType = "division";
  req.scopeName = "North";
  req.adminName = "Ada";
  req.adminEmail = kEmail;
  req.adminPassword = kPassword;
  req.telemetry = "disabled";
  return req;
}

// Marked noreturn so that must, for a Status, can end without a return.
[[noreturn]] inline void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.text().c_str());
  std::exit(1);
}

// The value of r, or the program ends with what failed.
template <typename R>
auto must(R r, const std::string& what) {
  // For a Status, auto deduces void and nothing is returned. Any other result type has its value
  // moved out.
  if (!r.ok()) die(what, r.error());
  if constexpr (!std::is_same_v<R, Status>) return std::move(r).value();
}

// The installation, the local profile "profile-local" and its administrator "admin-1" written
// directly, for benches that fill a register without the set-up flow.
inline Status insertSetUpRows(storage::Conn& c, const std::string& at) {
  // Inserted in this order so that the profile's installation and the administrator's profile
  // already exist. The first failure returns its error and skips the rest.
  TOVANA_TRY(c.run("INSERT INTO installations(id, telemetry_preference, setup_complete, created_at, updated_at) "
                   "VALUES('inst-1', 'disabled', 1, ?, ?)",
                   at, at));
  TOVANA_TRY(c.run("INSERT INTO profiles(id, installation_id, kind, name, organization, active, created_at) "
                   "VALUES('profile-local', 'inst-1', 'local', 'Office', 'County', 1, ?)",
                   at));
  return c.run("INSERT INTO administrators(id, profile_id, name, email, password_hash, created_at) "
               "VALUES('admin-1', 'profile-local', 'Head Clerk', 'clerk@example.org', 'unused', ?)",
               at);
}

// Fully determined by i, so the same i always gives the same voter. For i = 10: "RN0000010",
// Lindqvist Kwame, no middle name, registered "2020-11-11", gender F, telephone "233500000010".
inline domain::Voter syntheticVoter(int i) {
  static const char* last[] = {"Mensah", "Okafor", "Lindqvist", "Haddad", "Novak", "Pereira", "Tanaka", "Walsh"};
  static const char* first[] = {"Ama", "Kwame", "Ingrid", "Omar", "Petra", "Luis", "Yuki", "Aoife", "Sam"};
  domain::Voter v;
  v.Regnum = fmt::format("RN{:07}", i);
  v.RegDate = fmt::format("20{:02}-{:02}-{:02}", 10 + i % 15, 1 + i % 12, 1 + i % 28);
  v.PA = fmt::format("PA-{:03}", i % 120);
  v.Division = fmt::format("Division {}", i % 9);
  // Surnames cycle every 8 voters and first names change every 8, so the 72 name pairs repeat
  // every 72 voters.
  v.LastName = last[i % 8];
  v.FirstName = first[(i / 8) % 9];
  v.MiddleName = i % 3 == 0 ? "K." : "";
  v.HouseNo = std::to_string(1 + i % 400);
  // Three consecutive voters share a street.
  v.Street = fmt::format("{} Street", last[(i / 3) % 8]);
  v.DistrictStreet = fmt::format("District {}", i % 40);
  v.BirthDate = fmt::format("19{:02}-{:02}-{:02}", 40 + i % 60, 1 + i % 12, 1 + i % 28);
  v.Age = 18 + i % 80;
  v.DocumentType = i % 2 == 0 ? "ID card" : "Passport";
  v.Occupation = i % 5 == 0 ? "Teacher" : "Farmer";
  v.Workplace = fmt::format("Site {}", i % 70);
  v.Gender = i % 2 == 0 ? "F" : "M";
  v.VotePreference = i % 4 == 0 ? "postal" : "in person";
  // The telephone is unique for each i below 100,000,000.
  v.Telephone = fmt::format("2335{:08}", i);
  v.Zone = fmt::format("Zone {}", i % 12);
  v.StreetCaptain = fmt::format("Captain {}", i % 50);
  return v;
}

}  // namespace tovana::bench
