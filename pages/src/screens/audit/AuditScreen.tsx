// The workspace's audit trail, newest first, one page at a time, with its filters.
import { ChevronLeft, ChevronRight, Clock3, FileClock, Funnel } from "../../components/icons";
import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from "react";
import type { LocalApiClient } from "../../api/client";
import { readFailure } from "../../components/errorText";
import { TryAgain } from "../../components/TryAgain";
import type { AuditFilters, AuditPage } from "../../api/types";
import {
  actionKind,
  actionText,
  AUDIT_ACTIONS,
  AUDIT_RECORD_TYPES,
  fieldsLine,
  formatInstant,
  sourceText,
} from "./auditParts";

export interface AuditScreenProps {
  api: LocalApiClient;
}

type FilterKey = "action" | "entity_type" | "actor" | "from" | "to";
type AuditState = Omit<AuditFilters, "page_size">;

const FIRST_PAGE: AuditState = { page: 1 };

function CompactFilter({ label, children }: { label: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className="compact-filter">
      <label htmlFor={id}>{label}</label>
      {children(id)}
    </div>
  );
}

export function AuditScreen({ api }: AuditScreenProps) {
  const [state, setState] = useState<AuditState>(FIRST_PAGE);
  const [answer, setAnswer] = useState<AuditPage | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");

  // Load numbers: only the newest load's answer is shown, whichever answer arrives last.
  const loads = useRef(0);
  const actorField = useRef<HTMLInputElement>(null);

  const load = useCallback(
    async (query: AuditState) => {
      const mine = ++loads.current;
      setLoading(true);
      setError("");
      try {
        const page = await api.audit(query);
        if (mine === loads.current) setAnswer(page);
      } catch (failure) {
        if (mine === loads.current) setError(readFailure(failure, "Audit history is unavailable."));
      } finally {
        if (mine === loads.current) setLoading(false);
      }
    },
    [api],
  );

  useEffect(() => {
    void load(state);
  }, [state, load]);

  // Answers that arrive after the page has gone are dropped.
  useEffect(
    () => () => {
      loads.current++;
    },
    [],
  );

  const setFilter = (key: FilterKey, value: string) =>
    setState((previous) => {
      const next: AuditState = { ...previous, page: 1 };
      if (value === "") delete next[key];
      else next[key] = value;
      return next;
    });
  const turnPage = (step: number) => setState((previous) => ({ ...previous, page: (previous.page ?? 1) + step }));

  const page = state.page ?? 1;
  const pageSize = answer?.page_size ?? 25;
  const pageCount = Math.max(1, Math.ceil((answer?.total ?? 0) / pageSize));

  return (
    <div className="audit-page">
      <header className="page-heading">
        <div>
          <p className="eyebrow">Accountability</p>
          <h1>Audit history</h1>
          <p>Review who changed voter records, processed imports, and operated an election.</p>
        </div>
        <div className="page-scope">
          <FileClock size={19} aria-hidden="true" />
          <span>
            <small>Stored locally</small>
            <strong>Append-only history</strong>
          </span>
        </div>
      </header>

      <div className="filter-bar filter-bar--compact">
        <span className="filter-label">
          <Funnel size={16} aria-hidden="true" />
          Filter
        </span>
        <CompactFilter label="Action">
          {(id) => (
            <select id={id} value={state.action ?? ""} onChange={(event) => setFilter("action", event.target.value)}>
              {AUDIT_ACTIONS.map((option) => (
                <option key={option.value} value={option.value}>
                  {option.text}
                </option>
              ))}
            </select>
          )}
        </CompactFilter>
        <CompactFilter label="Record type">
          {(id) => (
            <select id={id} value={state.entity_type ?? ""} onChange={(event) => setFilter("entity_type", event.target.value)}>
              {AUDIT_RECORD_TYPES.map((option) => (
                <option key={option.value} value={option.value}>
                  {option.text}
                </option>
              ))}
            </select>
          )}
        </CompactFilter>
        <CompactFilter label="Actor">
          {(id) => (
            <input
              ref={actorField}
              id={id}
              type="text"
              placeholder="Administrator name"
              value={state.actor ?? ""}
              onChange={(event) => setFilter("actor", event.target.value)}
            />
          )}
        </CompactFilter>
        <CompactFilter label="From">
          {(id) => <input id={id} type="date" data-empty={!state.from || undefined} value={state.from ?? ""} onChange={(event) => setFilter("from", event.target.value)} />}
        </CompactFilter>
        <CompactFilter label="To">
          {(id) => <input id={id} type="date" data-empty={!state.to || undefined} value={state.to ?? ""} onChange={(event) => setFilter("to", event.target.value)} />}
        </CompactFilter>
      </div>

      {error ? (
        <div className="notice notice--error" role="alert">
          {error}
          <TryAgain field={actorField} retry={() => void load(state)} />
        </div>
      ) : null}

      <section className="audit-panel">
        <header>
          <strong>{(answer?.total ?? 0).toLocaleString()} entries</strong>
          <small>Newest activity first</small>
        </header>
        <div className="audit-list">
          {loading ? (
            <div className="empty-compact">
              <Clock3 size={22} aria-hidden="true" />
              <span>Loading audit history...</span>
            </div>
          ) : answer && answer.items.length === 0 && !error ? (
            <div className="empty-compact">
              <FileClock size={23} aria-hidden="true" />
              <span>No audit entries match these filters.</span>
            </div>
          ) : (
            (answer?.items ?? []).map((entry) => (
              <article key={entry.id} className="audit-entry">
                <span className={`audit-icon audit-icon--${actionKind(entry.action)}`}>
                  <Clock3 size={17} aria-hidden="true" />
                </span>
                <div>
                  <strong>{entry.summary}</strong>
                  <p>{fieldsLine(entry.changed_fields)}</p>
                  <small>
                    {entry.actor_name} · {formatInstant(entry.created_at)} · {sourceText(entry.source)}
                  </small>
                </div>
                <span className="audit-action">{actionText(entry.action)}</span>
              </article>
            ))
          )}
        </div>
        <footer className="pagination">
          <span>
            Page {(answer?.page ?? 1).toLocaleString()} of {pageCount.toLocaleString()}
          </span>
          <div>
            <button
              type="button"
              className="icon-button"
              aria-label="Previous page"
              disabled={page <= 1}
              onClick={() => turnPage(-1)}
            >
              <ChevronLeft size={17} aria-hidden="true" />
            </button>
            <button
              type="button"
              className="icon-button"
              aria-label="Next page"
              disabled={!answer || page * answer.page_size >= answer.total}
              onClick={() => turnPage(1)}
            >
              <ChevronRight size={17} aria-hidden="true" />
            </button>
          </div>
        </footer>
      </section>
    </div>
  );
}
