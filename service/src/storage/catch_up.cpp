/*
 * Runs a side copy's catching up in passes, each under a fresh store lease, stepping until the
 * copy is current, a step fails or the context ends.
 */
#include "storage/catch_up.h"

#include <chrono>

#include "storage/give_way.h"
#include "storage/store.h"

namespace tovana::storage {

Status catchUpInSteps(const Context& ctx, Store& store, const CatchUpSteps& steps) {
  for (;;) {
    TOVANA_ASSIGN(Store::Lease l, store.lease(ctx));
    Conn& c = l.conn();
    TOVANA_ASSIGN(bool wanted, steps.begin(c));
    if (!wanted) return {};
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
      auto done = steps.step(c);
      if (!done.ok()) {
        // A failed step lets the copy go before its error is returned.
        steps.drop(c);
        return done.error();
      }
      if (*done) return {};
      if (ctx.done()) return ctx.err();
      // Between steps, the connection goes to whoever waits for it.
      if (store.waitingForLease() > 0 || std::chrono::steady_clock::now() - began >= kCatchUpHold) break;
    }
  }
}

}  // namespace tovana::storage
