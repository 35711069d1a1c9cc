// Group commit. A write that may share its transaction with others queues a job. The first queued
// caller that finds no group running leads one: it leases the connection, takes every job with the
// same runner queued by then (its own among them) and hands them all to that runner under the one
// lease; the runner writes them in one transaction and leaves each job's answer in it. Jobs queued
// while a group runs wait for the next leader.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "storage/mutex.h"
#include "storage/sql.h"

namespace tovana::storage {

class GroupCommit;

class GroupJob {
 public:
  using Runner = void (*)(Conn&, const std::vector<GroupJob*>&);
  explicit GroupJob(Runner runner) : runner_(runner) {}
  virtual ~GroupJob() = default;

 private:
  friend class GroupCommit;
  Runner runner_;
  bool taken_ = false;    // a leader runs it (guarded by the GroupCommit's mu_)
  bool settled_ = false;  // its runner returned (guarded by the GroupCommit's mu_)
};

class GroupCommit {
 public:
  // Runs a group's runner with the connection leased for writing; an error when it could not be
  // leased.
  using WithLease = std::function<Status(const Context&, const std::function<void(Conn&)>&)>;

  // Returns once a runner has run `job` (its answer is then in the job), or with an error when it
  // was never run: the connection could not be leased for its group (the store closing) or the
  // context ended before a leader took it.
  Status run(const Context& ctx, GroupJob& job, const WithLease& withLease) EXCLUDES(mu_);
  // How many jobs wait for a group leader to take them (diagnostics and tests).
  size_t queued() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  CondVar cv_;  // a group was settled or its leader stepped down
  std::deque<GroupJob*> queue_ GUARDED_BY(mu_);
  bool leading_ GUARDED_BY(mu_) = false;
};

}  // namespace tovana::storage
