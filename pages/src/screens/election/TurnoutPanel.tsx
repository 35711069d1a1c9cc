// The selected election's turnout: the totals with the percent bar, and the list per polling area.
import { RadioTower, TriangleAlert, UserCheck, UsersRound, type LucideIcon } from "../../components/icons";
import type { TurnoutSummary } from "../../api/types";
import { columnPercent } from "./deskModel";

function TurnoutCard({ label, value, icon: Icon, accent = false }: { label: string; value: number; icon: LucideIcon; accent?: boolean }) {
  return (
    <article className={accent ? "turnout-card is-accent" : "turnout-card"}>
      <Icon size={20} />
      <small>{label}</small>
      <strong>{value.toLocaleString()}</strong>
    </article>
  );
}

/** The totals; every number reads 0 without a turnout. */
export function TurnoutMetrics({ turnout }: { turnout: TurnoutSummary | null }) {
  const percent = turnout?.percent ?? 0;
  return (
    <section className="turnout-metrics">
      <TurnoutCard label="Eligible voters" value={turnout?.total ?? 0} icon={UsersRound} />
      <TurnoutCard label="Marked voted" value={turnout?.voted ?? 0} icon={UserCheck} accent />
      <TurnoutCard label="Remaining" value={turnout?.remaining ?? 0} icon={TriangleAlert} />
      <div className="turnout-percent">
        <strong>{percent}%</strong>
        <span>Turnout</span>
        <i>
          <span style={{ width: `${percent}%` }} />
        </i>
      </div>
    </section>
  );
}

/** One row per polling area, in the service's order. */
export function AreaTurnout({ turnout }: { turnout: TurnoutSummary | null }) {
  return (
    <aside className="area-turnout" aria-label="Polling area turnout">
      <header>
        <span className="eyebrow">Area check</span>
        <h2>Polling area turnout</h2>
      </header>
      {turnout && turnout.areas.length > 0 ? (
        turnout.areas.map((area) => (
          <div key={area.pa} className="area-row">
            <div>
              <strong>PA {area.pa}</strong>
              <small>
                {area.voted.toLocaleString()} of {area.total.toLocaleString()}
              </small>
            </div>
            <span>{columnPercent(area.percent)}</span>
            <i>
              <span style={{ width: `${area.percent}%` }} />
            </i>
          </div>
        ))
      ) : (
        <div className="empty-compact">
          <RadioTower size={22} />
          <span>No area totals yet</span>
        </div>
      )}
    </aside>
  );
}
