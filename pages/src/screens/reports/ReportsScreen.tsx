// Grouped reports over the register and an election's turnout, with the workbook of each result.
import { useLatest } from "../../app/latest";
import { ChartColumn, SlidersHorizontal } from "../../components/icons";
import { useCallback, useEffect, useId, useRef, useState } from "react";
import type { LocalApiClient } from "../../api/client";
import { errorText, readFailure } from "../../components/errorText";
import { TryAgain } from "../../components/TryAgain";
import type { Election, ReportSummary, ReportType, VoterOptions } from "../../api/types";
import { ExportButton } from "../../components/ExportButton";
import {
  currentMonth,
  filtersForType,
  monthNames,
  reportFileName,
  reportTypes,
  runFilters,
  turnoutReport,
  withFilter,
  type ReportFilterKey,
  type ReportFilters,
} from "./reportParts";

export interface ReportsScreenProps {
  api: LocalApiClient;
}

/** A result with what it was made of: the export asks for exactly what is on screen. */
interface ShownResult {
  summary: ReportSummary;
  type: ReportType;
  filters: ReportFilters;
  electionId: string;
}

const NO_OPTIONS: VoterOptions = { polling_areas: [], zones: [], genders: [], vote_preferences: [] };
const DAYS = Array.from({ length: 31 }, (_, i) => i + 1);

export function ReportFilterSelect({
  label,
  value,
  values,
  onChange,
}: {
  label: string;
  value: string;
  values: string[];
  onChange: (value: string) => void;
}) {
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <select id={id} value={value} onChange={(event) => onChange(event.target.value)}>
        <option value="">All</option>
        {values.map((option) => (
          <option key={option} value={option}>
            {option}
          </option>
        ))}
      </select>
    </div>
  );
}

export function ReportsScreen({ api }: ReportsScreenProps) {
  const [type, setType] = useState<ReportType>("voter_universe");
  const [filters, setFilters] = useState<ReportFilters>({});
  const [options, setOptions] = useState<VoterOptions>(NO_OPTIONS);
  const [elections, setElections] = useState<Election[]>([]);
  const [electionId, setElectionId] = useState("");
  const [result, setResult] = useState<ShownResult | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  // The notice tells of a run the service could not answer, which "Try again" repeats.
  const [runFailed, setRunFailed] = useState(false);
  const electionField = useId();
  const monthField = useId();
  const dayField = useId();

  const chosenType = useRef<HTMLButtonElement>(null);
  // Only the newest run's answer is shown, whichever answer arrives last.
  const runs = useLatest<ShownResult>((shown) => {
    setResult(shown);
    setRunning(false);
  });

  const run = useCallback(
    (reportType: ReportType, chosen: ReportFilters, election: string) => {
      setRunning(true);
      setError("");
      setRunFailed(false);
      return runs.run(
        async () => {
          if (reportType === "turnout") {
            if (!election) throw new Error("Create an election before running turnout.");
            const turnout = await api.turnout(election);
            return { summary: turnoutReport(turnout), type: reportType, filters: {}, electionId: election };
          }
          const sent = runFilters(reportType, chosen);
          return { summary: await api.report(reportType, sent), type: reportType, filters: sent, electionId: "" };
        },
        (failure) => {
          setError(readFailure(failure, "The report could not be run."));
          // Without an election there is nothing to try again.
          setRunFailed(reportType !== "turnout" || election !== "");
          setRunning(false);
        },
      );
    },
    [api, runs],
  );

  // The chosen election matters to the turnout report only; other reports do not run again
  // when the election list arrives.
  const turnoutElection = type === "turnout" ? electionId : "";
  useEffect(() => {
    void run(type, filters, turnoutElection);
  }, [run, type, filters, turnoutElection]);

  // A failure of either list leaves the filters as they were.
  const optionReads = useLatest<VoterOptions>(setOptions);
  const electionReads = useLatest<Election[]>((items) => {
    setElections(items);
    setElectionId((items.find((e) => e.status === "active") ?? items[0])?.id ?? "");
  });
  useEffect(() => {
    void optionReads.run(() => api.voterOptions(), () => undefined);
    void electionReads.run(async () => (await api.elections()).items, () => undefined);
  }, [api, optionReads, electionReads]);

  const chooseType = (next: ReportType) => {
    setType(next);
    setFilters((previous) => filtersForType(next, previous));
  };
  const setFilter = (key: ReportFilterKey, value: string) => setFilters((previous) => withFilter(previous, key, value));

  const exportFailed = (failure: unknown) => {
    setError(errorText(failure, "The report could not be saved."));
    setRunFailed(false);
  };

  const label = reportTypes.find((entry) => entry.id === type)?.label ?? "";
  const groups = result?.summary.groups ?? [];

  return (
    <div className="reports-page">
      <header className="page-heading">
        <div>
          <p className="eyebrow">Local analysis</p>
          <h1>Operational reports</h1>
          <p>Choose a report, apply exact filters, review totals, and save the result to Excel.</p>
        </div>
        <ExportButton
          label="Export result"
          fileName={result ? reportFileName(result.type) : ""}
          disabled={!result || running}
          make={() => api.exportReport(result!.type, result!.type === "turnout" ? { election_id: result!.electionId } : result!.filters)}
          onFailure={exportFailed}
        />
      </header>

      <div className="report-type-grid">
        {reportTypes.map(({ id, label: text, detail, icon: Icon }) => (
          <button
            key={id}
            ref={id === type ? chosenType : undefined}
            type="button"
            className={id === type ? "report-type is-active" : "report-type"}
            aria-pressed={id === type}
            onClick={() => chooseType(id)}
          >
            <Icon size={18} aria-hidden="true" />
            <strong>{text}</strong>
            <small>{detail}</small>
          </button>
        ))}
      </div>

      <div className="report-workbench">
        <section className="report-filters" aria-label="Filters">
          <header>
            <SlidersHorizontal size={17} aria-hidden="true" />
            <div>
              <strong>Filters</strong>
              <small>Every selection narrows the result.</small>
            </div>
          </header>
          {type === "turnout" ? (
            <div className="field">
              <label htmlFor={electionField}>Election</label>
              <select
                id={electionField}
                value={electionId}
                disabled={elections.length === 0}
                onChange={(event) => setElectionId(event.target.value)}
              >
                {elections.map((election) => (
                  <option key={election.id} value={election.id}>
                    {election.name}
                  </option>
                ))}
              </select>
            </div>
          ) : (
            <>
              <ReportFilterSelect
                label="Polling area"
                value={filters.pa ?? ""}
                values={options.polling_areas}
                onChange={(value) => setFilter("pa", value)}
              />
              <ReportFilterSelect
                label="Zone"
                value={filters.zone ?? ""}
                values={options.zones}
                onChange={(value) => setFilter("zone", value)}
              />
              <ReportFilterSelect
                label="Preference"
                value={filters.vote_pref ?? ""}
                values={options.vote_preferences}
                onChange={(value) => setFilter("vote_pref", value)}
              />
              {type === "birthday" ? (
                <div className="report-birthday">
                  <div className="field">
                    <label htmlFor={monthField}>Birth month</label>
                    <select
                      id={monthField}
                      value={String(filters.birth_month ?? currentMonth())}
                      onChange={(event) => setFilter("birth_month", event.target.value)}
                    >
                      {monthNames().map((month) => (
                        <option key={month.value} value={month.value}>
                          {month.name}
                        </option>
                      ))}
                    </select>
                  </div>
                  <div className="field">
                    <label htmlFor={dayField}>
                      Day <small>Optional</small>
                    </label>
                    <select
                      id={dayField}
                      value={filters.birth_day === undefined ? "" : String(filters.birth_day)}
                      onChange={(event) => setFilter("birth_day", event.target.value)}
                    >
                      <option value="">All days</option>
                      {DAYS.map((day) => (
                        <option key={day} value={day}>
                          {day}
                        </option>
                      ))}
                    </select>
                  </div>
                </div>
              ) : null}
            </>
          )}
          <div className="report-actions">
            <button
              type="button"
              className="button button--primary"
              disabled={running}
              onClick={() => void run(type, filters, electionId)}
            >
              {running ? "Running..." : "Run report"}
            </button>
            <button type="button" className="text-link" onClick={() => setFilters({})}>
              Clear filters
            </button>
          </div>
        </section>

        <section className="report-output" aria-live="polite">
          <header>
            <div>
              <p className="eyebrow">{label}</p>
              <h2>{running ? "Calculating..." : `${(result?.summary.total ?? 0).toLocaleString()} total records`}</h2>
            </div>
            {result ? <span className="report-total">{groups.length} groups</span> : null}
          </header>
          {error ? (
            <div className="notice notice--error" role="alert">
              {error}
              {runFailed ? <TryAgain field={chosenType} retry={() => void run(type, filters, electionId)} /> : null}
            </div>
          ) : null}
          {!running && groups.length > 0 ? (
            <ol className="report-bars">
              {groups.map((group, index) => (
                <li className="report-bar" key={index}>
                  <div>
                    <span>{group.label}</span>
                    <small>
                      {group.count.toLocaleString()} · {group.percent}%
                    </small>
                  </div>
                  <i>
                    <span style={{ width: `${Math.min(100, Math.max(0, group.percent))}%` }} />
                  </i>
                </li>
              ))}
            </ol>
          ) : !running && !error ? (
            <div className="report-empty">
              <ChartColumn size={24} aria-hidden="true" />
              <strong>No matching records</strong>
              <span>Change a filter or choose another report.</span>
            </div>
          ) : null}
        </section>
      </div>
    </div>
  );
}
