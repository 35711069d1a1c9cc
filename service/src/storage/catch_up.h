// One driver for a copy kept beside the connection that catches up with the database in steps
// (the search copy, the audit copy): every step runs under the lease, and between steps the
// connection goes to whoever waits for it, so that a copy read over a long table keeps nobody
// waiting for more than a step.
#pragma once

#include <functional>

#include "common/context.h"
#include "common/error.h"
#include "storage/sql.h"

namespace tovana::storage {

class Store;

struct CatchUpSteps {
  // Under each new lease, before its steps: finds or makes the copy; false when there is nothing
  // to catch up.
  std::function<Result<bool>(Conn&)> begin;
  // One step: true once the copy is current.
  std::function<Result<bool>(Conn&)> step;
  // After a failed step: lets the copy go.
  std::function<void(Conn&)> drop;
};

// Runs steps under one lease for up to kCatchUpHold (give_way.h), or until somebody waits for
// the connection, then queues for it again behind the waiters; ends once a step says the copy is
// current, a step fails or the context ends.
Status catchUpInSteps(const Context& ctx, Store& store, const CatchUpSteps& steps);

}  // namespace tovana::storage
