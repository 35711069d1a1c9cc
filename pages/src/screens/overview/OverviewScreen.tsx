// The first page of local mode: the workspace's counts, the turnout of the active election,
// quick actions and the offer of the cloud service.
import { useLatest } from "../../app/latest";
import {
  ArrowRight,
  ChartColumn,
  Cloud,
  FileSpreadsheet,
  MapPinned,
  RadioTower,
  Search,
  ShieldCheck,
  UsersRound,
  type LucideIcon,
} from "../../components/icons";
import { useEffect, useState } from "react";
import type { LocalApiClient } from "../../api/client";
import type { Profile, TurnoutSummary, WorkspaceSummary } from "../../api/types";
import { errorText } from "../../components/errorText";
import { queueTelemetryEvent } from "../../desktop";
import type { PageId } from "../workspace/navigation";

export interface OverviewScreenProps {
  api: LocalApiClient;
  /** The local profile. */
  profile?: Profile;
  onNavigate: (page: PageId) => void;
}

export function MetricCard({
  icon: Icon,
  label,
  value,
  accent = false,
}: {
  icon: LucideIcon;
  label: string;
  value: number | undefined;
  accent?: boolean;
}) {
  return (
    <article className={accent ? "metric-card metric-card--accent" : "metric-card"}>
      <Icon size={20} aria-hidden="true" />
      <small>{label}</small>
      <strong>{value === undefined ? "—" : value.toLocaleString()}</strong>
    </article>
  );
}

export function QuickAction({
  icon: Icon,
  title,
  detail,
  onClick,
}: {
  icon: LucideIcon;
  title: string;
  detail: string;
  onClick: () => void;
}) {
  return (
    <button type="button" className="quick-action" onClick={onClick}>
      <Icon size={19} aria-hidden="true" />
      <span>
        <strong>{title}</strong>
        <small>{detail}</small>
      </span>
      <ArrowRight size={17} aria-hidden="true" />
    </button>
  );
}

const QUICK_ACTIONS: { title: string; detail: string; icon: LucideIcon; page: PageId }[] = [
  {
    title: "Find or update a voter",
    detail: "Search registration, name, street, area, zone, or preference.",
    icon: Search,
    page: "voters",
  },
  {
    title: "Import an Excel list",
    detail: "Process a supplementary or master XLSX with a clear result log.",
    icon: FileSpreadsheet,
    page: "imports",
  },
  {
    title: "Open election desk",
    detail: "Create an election, mark voters, and monitor turnout.",
    icon: RadioTower,
    page: "election",
  },
  {
    title: "Run a report",
    detail: "Filter local data and save the exact result to Excel.",
    icon: ChartColumn,
    page: "reports",
  },
];

const TEAM_OPERATIONS = { feature: "team_operations" };

export function OverviewScreen({ api, profile, onNavigate }: OverviewScreenProps) {
  const [summary, setSummary] = useState<WorkspaceSummary | null>(null);
  const [turnout, setTurnout] = useState<TurnoutSummary | null>(null);
  const [error, setError] = useState("");
  // An answer is kept only while its load is the newest one and the page is still shown, so a late
  // answer of an older load never replaces a newer one.
  const loads = useLatest<{ summary: WorkspaceSummary; turnout: TurnoutSummary | null }>((figures) => {
    setSummary(figures.summary);
    setTurnout(figures.turnout);
  });

  useEffect(() => {
    void loads.run(
      async () => {
        const next = await api.summary();
        const election = next.active_election;
        return { summary: next, turnout: election ? await api.turnout(election.id) : null };
      },
      (failure) => setError(errorText(failure, "Summary unavailable.")),
    );
    void queueTelemetryEvent(api, { name: "cloud_offer_viewed", properties: TEAM_OPERATIONS });
  }, [api, loads]);

  const scopeName = profile?.scope_name ?? "";
  const election = summary?.active_election;
  const showTurnout = election !== undefined && turnout !== null && turnout.election_id === election.id;

  const exploreCloud = () => {
    void queueTelemetryEvent(api, {
      name: "cloud_cta_clicked",
      properties: { ...TEAM_OPERATIONS, action: "open" },
    });
    onNavigate("cloud");
  };

  return (
    <div className="overview">
      <header className="page-heading">
        <div>
          <p className="eyebrow">{profile?.scope_type === "municipality" ? "Municipal workspace" : "Local operations"}</p>
          <h1>{profile?.name || "Tovana workspace"}</h1>
          <p>
            {scopeName
              ? `${scopeName} election records and operations on this computer.`
              : "Private election operations on this computer."}
          </p>
        </div>
        <div className="page-scope">
          <MapPinned size={18} aria-hidden="true" />
          <span>
            <small>Electoral scope</small>
            <strong>{scopeName || "Local"}</strong>
          </span>
        </div>
      </header>

      {error ? (
        <div className="notice notice--error" role="alert">
          {error}
        </div>
      ) : null}

      <section className="metric-grid" aria-label="Workspace counts">
        <MetricCard icon={UsersRound} label="Voters" value={summary?.voters} />
        <MetricCard icon={MapPinned} label="Polling areas" value={summary?.polling_areas} />
        <MetricCard icon={ChartColumn} label="Zones" value={summary?.zones} />
        <MetricCard icon={RadioTower} label="Elections" value={summary?.elections} accent />
      </section>

      <div className="overview-layout">
        <section className="action-panel">
          <p className="eyebrow">Common work</p>
          <h2>What do you need to do?</h2>
          <div className="quick-actions">
            {QUICK_ACTIONS.map((action) => (
              <QuickAction
                key={action.page}
                icon={action.icon}
                title={action.title}
                detail={action.detail}
                onClick={() => onNavigate(action.page)}
              />
            ))}
          </div>
        </section>

        <aside className="turnout-panel">
          <p className="eyebrow">Election status</p>
          {showTurnout ? (
            <>
              <div className="turnout-ring" style={{ "--turnout": `${turnout.percent * 3.6}deg` } as React.CSSProperties}>
                <span>
                  <strong>{turnout.percent}%</strong>
                  <small>turnout</small>
                </span>
              </div>
              <h3>{election.name}</h3>
              <p>
                {turnout.voted.toLocaleString()} voted · {turnout.remaining.toLocaleString()} remaining
              </p>
              <button type="button" className="button button--secondary" onClick={() => onNavigate("election")}>
                View election desk
                <ArrowRight size={16} aria-hidden="true" />
              </button>
            </>
          ) : (
            <>
              <span className="empty-symbol">
                <RadioTower size={22} aria-hidden="true" />
              </span>
              <h3>No active election</h3>
              <p>Create or activate an election when clerks are ready to begin.</p>
              <button type="button" className="button button--secondary" onClick={() => onNavigate("election")}>
                Set up election
              </button>
            </>
          )}
        </aside>
      </div>

      <section className="cloud-strip">
        <span className="cloud-strip-icon">
          <Cloud size={20} aria-hidden="true" />
        </span>
        <div>
          <small>TOVANA CLOUD</small>
          <h2>Need clerks on tablets and a live command center?</h2>
          <p>Keep this local workspace free. Add managed, concurrent election operations when the team needs to connect.</p>
        </div>
        <button type="button" className="text-link" onClick={exploreCloud}>
          Explore Cloud
          <ArrowRight size={15} aria-hidden="true" />
        </button>
      </section>

      <p className="security-footnote">
        <ShieldCheck size={16} aria-hidden="true" />
        Workspace data is encrypted locally. No voter records are automatically uploaded.
      </p>
    </div>
  );
}
