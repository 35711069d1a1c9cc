// The workspace's audit trail, newest first, one page at a time, with its filters.
import { Clock3, FileClock, Funnel } from "../../components/icons";
import { Field } from "../../components/Field";
import { FilterSelect } from "../../components/FilterSelect";
import { Pagination } from "../../components/Pagination";
import { useLatest } from "../../app/latest";
import { useCallback, useEffect, useRef, useState } from "react";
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

export function AuditScreen({ api }: AuditScreenProps) {
  const [state, setState] = useState<AuditState>(FIRST_PAGE);
  const [answer, setAnswer] = useState<AuditPage | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");

  const actorField = useRef<HTMLInputElement>(null);
  // Only the newest load's answer is shown, whichever answer arrives last.
  const loads = useLatest<AuditPage>((page) => {
    setAnswer(page);
    setLoading(false);
  });

  const load = useCallback(
    (query: AuditState) => {
      setLoading(true);
      setError("");
      return loads.run(
        () => api.audit(query),
        (failure) => {
          setError(readFailure(failure, "Audit history is unavailable."));
          setLoading(false);
        },
      );
    },
    [api, loads],
  );

  useEffect(() => {
    void load(state);
  }, [state, load]);

  const setFilter = (key: FilterKey, value: string) =>
    setState((previous) => {
      const next: AuditState = { ...previous, page: 1 };
      if (value === "") delete next[key];
      else next[key] = value;
      return next;
    });
  const turnPage = (step: number) => setState((previous) => ({ ...previous, page: (previous.page ?? 1) + step }));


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
        <FilterSelect label="Action" value={state.action ?? ""} options={AUDIT_ACTIONS} noAll onChange={(value) => setFilter("action", value)} />
        <FilterSelect
          label="Record type"
          value={state.entity_type ?? ""}
          options={AUDIT_RECORD_TYPES}
          noAll
          onChange={(value) => setFilter("entity_type", value)}
        />
        <Field className="compact-filter" label="Actor">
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
        </Field>
        <Field className="compact-filter" label="From">
          {(id) => <input id={id} type="date" data-empty={!state.from || undefined} value={state.from ?? ""} onChange={(event) => setFilter("from", event.target.value)} />}
        </Field>
        <Field className="compact-filter" label="To">
          {(id) => <input id={id} type="date" data-empty={!state.to || undefined} value={state.to ?? ""} onChange={(event) => setFilter("to", event.target.value)} />}
        </Field>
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
        <Pagination asked={state.page ?? 1} shown={answer} onTurn={turnPage} />
      </section>
    </div>
  );
}
