/*
 * Gives the workspace's local profile id and administrator id, read once from the earliest local
 * profile that has an administrator (earliest administrator first) and then cached on the store
 * under localContextMu so later calls skip the query.
 */
#include "storage/local_context.h"

#include "storage/sql.h"
#include "storage/store.h"

namespace tovana::storage {

Result<LocalContext> loadLocalContext(const Context& ctx, Store& store) {
  {
    MutexLock lock(store.localContextMu);
    if (!store.localProfileID.empty()) return LocalContext{store.localProfileID, store.localAdminID};
  }
  // The lock is not held across the query, so concurrent first calls may each run it; whichever
  // finishes last sets the cache.
  auto r = store.withConn(ctx, [&](Conn& c) -> Result<LocalContext> {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT p.id, a.id FROM profiles p JOIN administrators a ON a.profile_id = p.id "
                                     "WHERE p.kind = 'local' ORDER BY p.created_at, a.created_at LIMIT 1"));
    TOVANA_ASSIGN(bool row, st.step());
    if (!row) return Error("no local profile with an administrator");
    return LocalContext{st.text(0), st.text(1)};
  });
  if (!r.ok()) return r.error().wrap("read local workspace context");
  MutexLock lock(store.localContextMu);
  store.localProfileID = r->profileID;
  store.localAdminID = r->adminID;
  return r;
}

}  // namespace tovana::storage
