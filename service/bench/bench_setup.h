// The administrator and set-up every benchmark's workspace is made with.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "storage/setup.h"
#include "storage/sql.h"

namespace tovana::bench {

inline constexpr const char* kPassword = "correct horse battery";
inline constexpr const char* kEmail = "ada@example.org";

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

[[noreturn]] inline void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.text().c_str());
  std::exit(1);
}

// The value of r, or the program ends with what failed.
template <typename R>
auto must(R r, const std::string& what) {
  if (!r.ok()) die(what, r.error());
  if constexpr (!std::is_same_v<R, Status>) return std::move(r).value();
}

// The installation, the local profile "profile-local" and its administrator "admin-1" written
// directly, for benches that fill a register without the set-up flow.
inline Status insertSetUpRows(storage::Conn& c, const std::string& at) {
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

}  // namespace tovana::bench
