/*
 * Fixes the table's rowid range once, then takes the lease for each pass and hands the caller's
 * function run after run, doubling the span after each finished run and halving it after a stopped
 * one that consumed nothing.
 */
#include "storage/read_runs.h"

#include <fmt/format.h>

#include <algorithm>

#include "storage/give_way.h"
#include "storage/store.h"

namespace tovana::storage {

Status readInRuns(const Context& ctx, Store& store, std::string_view table, const RunFn& run) {
  bool begun = false;
  int64_t next = 0, end = 0, span = kFirstRunRowids;
  for (;;) {
    TOVANA_ASSIGN(Store::Lease l, store.lease(ctx));
    // The handle carries the lease: what follows is the holder's.
    store.lease_.assertHeld();
    Conn& c = l.conn();
    if (!begun) {
      TOVANA_ASSIGN(Stmt st, c.prepare(fmt::format(
                                 "SELECT (SELECT min(rowid) FROM {0}), (SELECT max(rowid) FROM {0})", table)));
      TOVANA_ASSIGN(bool row, st.step());
      // An empty table has a NULL min rowid and ends the read at once with success.
      if (!row || st.isNull(0)) return {};
      next = st.int64(0);
      end = st.int64(1);
      begun = true;
    }
    for (bool giveWay = false; !giveWay;) {
      RowRun r;
      r.first = r.next = next;
      // Traced: next 10, end 12 and span 8 give last 12, the final run; span 2 gives last 11.
      r.last = end - next < span ? end : next + span - 1;
      // A one-rowid run passes false here, so it is never stopped.
      store.lease_.giveWayWhenAsked(ctx, r.last > r.first);
      Status s = run(c, r);
      if (s.ok()) {
        if (r.last == end) return {};
        next = r.last + 1;
        span = std::min(span * 2, kLongestRunRowids);
        giveWay = store.waitingForLease() > 0;
        continue;
      }
      // Only an interrupt caused by a give-way request is taken up again; a cancelled context or
      // any other error ends the read.
      if (!s.error().is(errSqlInterrupted) || !ctx.err().ok()) return s;
      if (!store.lease_.yieldAsked()) return s;
      // Stopped to give way: a run that consumed nothing is halved, down to one rowid.
      if (r.next == next) span = std::max<int64_t>(1, span / 2);
      next = r.next;
      if (next > end) return {};
      giveWay = true;
    }
  }
}

}  // namespace tovana::storage
