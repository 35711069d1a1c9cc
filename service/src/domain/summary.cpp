/*
 * Builds the workspace overview under one connection lease. One pass over the profile's active
 * voters counts them along with their distinct non-empty polling areas and zones. The profile's
 * elections are then counted, and one election with status 'active' is read if there is one.
 * toJSON writes the counts and adds that election only when it is present.
 */
#include "domain/summary.h"

#include <nlohmann/json.hpp>

namespace tovana::domain {

using storage::Conn;
using storage::Stmt;
using storage::Store;

Result<WorkspaceSummary> GetWorkspaceSummary(const Context& ctx, Store& store, const storage::LocalContext& lc) {
  return store.withConn(ctx, [&](Conn& c) -> Result<WorkspaceSummary> {
    WorkspaceSummary s;
    {
      // NULLIF turns an empty area or zone into NULL, which COUNT(DISTINCT) skips, so areas "A",
      // "", "A" count as 1. The unary plus keeps SQLite from using an index on profile_id for this
      // condition.
      TOVANA_ASSIGN(Stmt st, c.prepare("SELECT COUNT(*), COUNT(DISTINCT NULLIF(pa,'')), "
                                       "COUNT(DISTINCT NULLIF(zone,'')) FROM voters WHERE +profile_id=? AND active=1"));
      st.bind(1, lc.profileID);
      TOVANA_ASSIGN(bool row, st.step());
      if (row) {
        s.Voters = st.int64(0);
        s.PollingAreas = st.int64(1);
        s.Zones = st.int64(2);
      }
    }
    TOVANA_ASSIGN(s.Elections, c.queryInt("SELECT COUNT(*) FROM elections WHERE profile_id=?", lc.profileID));
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id, name, election_date, status, created_at, updated_at FROM elections "
                                     "WHERE profile_id=? AND status='active' LIMIT 1"));
    st.bind(1, lc.profileID);
    TOVANA_ASSIGN(bool row, st.step());
    // With no active election the optional stays empty, so the JSON has no "active_election" key.
    if (row) s.ActiveElection = scanElection(st);
    return s;
  });
}

nlohmann::ordered_json toJSON(const WorkspaceSummary& s) {
  nlohmann::ordered_json j = {
      {"voters", s.Voters}, {"polling_areas", s.PollingAreas}, {"zones", s.Zones}, {"elections", s.Elections}};
  if (s.ActiveElection) j["active_election"] = toJSON(*s.ActiveElection);
  return j;
}

}  // namespace tovana::domain
