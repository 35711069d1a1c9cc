/*
 * Reads the earliest installation row under the store's connection, wrapping any failure with the
 * bootstrap context.
 */
#include "storage/installation.h"

#include "storage/sql.h"
#include "storage/store.h"

namespace tovana::storage {

Result<std::optional<InstallationRow>> readInstallation(const Context& ctx, Store& store) {
  auto r = store.withConn(ctx, [&](Conn& c) -> Result<std::optional<InstallationRow>> {
    TOVANA_ASSIGN(Stmt st,
                  c.prepare("SELECT id, telemetry_preference, setup_complete FROM installations ORDER BY created_at "
                            "LIMIT 1"));
    TOVANA_ASSIGN(bool row, st.step());
    if (!row) return std::optional<InstallationRow>();
    // setup_complete counts as true only when stored as exactly 1; any other value reads as false.
    return std::optional<InstallationRow>(InstallationRow{st.text(0), st.text(1), st.int64(2) == 1});
  });
  if (!r.ok()) return r.error().wrap("read desktop bootstrap state");
  return r;
}

}  // namespace tovana::storage
