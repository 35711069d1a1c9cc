// The election desk: elections and their status, the clerk's search with mark and correction,
// and the turnout of the selected election in total and per polling area.
import {
  Check,
  CircleStop,
  Plus,
  RadioTower,
  RotateCcw,
  Search,
  TriangleAlert,
  UserCheck,
  UsersRound,
  type LucideIcon,
} from "../../components/icons";
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type FormEvent } from "react";
import type { LocalApiClient } from "../../api/client";
import type { Election, ElectionStatus, TurnoutSummary, Voter } from "../../api/types";
import { errorText, readFailure } from "../../components/errorText";
import { Field } from "../../components/Field";
import { land } from "../../components/focusKeeper";
import { Isolated } from "../../components/Isolated";
import { Said } from "../../components/StatusRegion";
import { TryAgain } from "../../components/TryAgain";
import { nameParts } from "../voters/voterParts";
import {
  SEARCH_PAGE_SIZE,
  SEARCH_PAUSE_MS,
  columnPercent,
  electionDateText,
  isSearchable,
  markedState,
  pickElection,
  todayUtc,
  voterInitials,
  voterLine,
  withOverride,
  type MarkOverrides,
} from "./deskModel";

function TurnoutCard({ label, value, icon: Icon, accent = false }: { label: string; value: number; icon: LucideIcon; accent?: boolean }) {
  return (
    <article className={accent ? "turnout-card is-accent" : "turnout-card"}>
      <Icon size={20} />
      <small>{label}</small>
      <strong>{value.toLocaleString()}</strong>
    </article>
  );
}

const STATUS_ACTIONS: {
  when: (status: ElectionStatus) => boolean;
  label: string;
  className: string;
  icon: LucideIcon;
  target: ElectionStatus;
}[] = [
  { when: (s) => s !== "active", label: "Activate election", className: "button button--primary", icon: RadioTower, target: "active" },
  { when: (s) => s === "active", label: "Close election", className: "button button--secondary", icon: CircleStop, target: "closed" },
  { when: (s) => s === "closed", label: "Reopen", className: "button button--secondary", icon: RotateCcw, target: "active" },
];

interface SearchResults {
  /** The election the search named: its answer's marked states belong to it alone. */
  electionId: string;
  /** The text searched, as typed: an answer for an older text never says "no match" for this one. */
  q: string;
  items: Voter[];
  /** Set when the search got no answer: what went wrong, never shown as "no match". */
  failed?: string;
}

export interface ElectionDeskScreenProps {
  api: LocalApiClient;
}

export function ElectionDeskScreen({ api }: ElectionDeskScreenProps) {
  const [elections, setElections] = useState<Election[]>([]);
  const [selectedId, setSelectedId] = useState("");
  const [turnout, setTurnout] = useState<TurnoutSummary | null>(null);
  const [newName, setNewName] = useState("");
  const [newDate, setNewDate] = useState(() => todayUtc());
  const [searchText, setSearchText] = useState("");
  const [results, setResults] = useState<SearchResults | null>(null);
  // Counts the clerk's "Try again" presses: each one runs the same search once more.
  const [attempt, searchAgain] = useReducer((n: number) => n + 1, 0);
  const [overrides, setOverrides] = useState<MarkOverrides>(() => new Map());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  // What the status region last said: a search's count, a mark's outcome with the turnout.
  const [said, setSaid] = useState<{ text: string } | null>(null);
  const say = (text: string) => setSaid({ text });
  // Set while a mark or correction runs: once it settles, focus goes back to the search with its
  // text selected, so the next number replaces it. Never to the row's new button: its Enter would
  // undo what was just done (a stray second Enter after "Mark voted" would ask for a correction).
  const backToSearch = useRef(false);
  // What takes focus once a creation or status change has settled: the control in the place of the
  // one pressed, or the election whose status changed.
  const landing = useRef<string | null>(null);
  const page = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);

  const alive = useRef(true);
  // The selection as of now, for answers that arrive after it may have moved.
  const selected = useRef("");
  // Every request whose answer is a turnout takes a number when sent; only the newest is shown.
  const turnoutSeq = useRef(0);
  const listSeq = useRef(0);

  const select = useCallback((id: string) => {
    selected.current = id;
    setSelectedId(id);
  }, []);

  const showTurnout = (seq: number, summary: TurnoutSummary) => {
    if (alive.current && seq === turnoutSeq.current && summary.election_id === selected.current) setTurnout(summary);
  };

  const readTurnout = useCallback(
    async (id: string) => {
      const seq = ++turnoutSeq.current;
      try {
        const summary = await api.turnout(id);
        if (alive.current && seq === turnoutSeq.current && id === selected.current) setTurnout(summary);
      } catch (failure) {
        if (alive.current && seq === turnoutSeq.current && id === selected.current) setTurnout(null);
        throw failure;
      }
    },
    [api],
  );

  /** Reads the list again; keeps the selection (or takes `preferred`) and reads its turnout. */
  const reload = useCallback(
    async (preferred?: string) => {
      const seq = ++listSeq.current;
      const { items } = await api.elections();
      if (!alive.current || seq !== listSeq.current) return;
      setElections(items);
      const target = preferred ?? (selected.current || pickElection(items));
      if (target !== selected.current) select(target); // the selection's own read follows
      else if (target) await readTurnout(target);
    },
    [api, readTurnout, select],
  );

  useEffect(() => {
    alive.current = true;
    reload().catch((failure) => {
      if (alive.current) setError(errorText(failure, "Election details are unavailable."));
    });
    return () => {
      alive.current = false;
    };
  }, [reload]);

  useEffect(() => {
    if (selectedId) readTurnout(selectedId).catch(() => undefined);
  }, [selectedId, readTurnout]);

  useEffect(() => {
    if (!isSearchable(searchText) || !selectedId) {
      setResults(null);
      return;
    }
    let current = true;
    const timer = setTimeout(() => {
      const shown = { electionId: selectedId, q: searchText };
      api.voters({ q: searchText, election_id: selectedId, page: 1, page_size: SEARCH_PAGE_SIZE }).then(
        ({ items, total }) => {
          if (!current) return;
          setResults({ ...shown, items: items.slice(0, SEARCH_PAGE_SIZE) });
          say(`${total.toLocaleString()} voter${total === 1 ? "" : "s"} found`);
        },
        (failure) => {
          if (!current) return;
          // A failed search must never read as "no such voter": a registered voter would look unregistered.
          const failed = `The search failed. ${readFailure(failure, "")}`.trim();
          setResults({ ...shown, items: [], failed });
          say(failed);
        },
      );
    }, SEARCH_PAUSE_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [api, searchText, selectedId, attempt]);

  /** Runs one change with busy on; a failure shows its text, or the fallback. */
  const change = async (fallback: string, work: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      await work();
    } catch (failure) {
      if (alive.current) setError(errorText(failure, fallback));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  // A mark or correction answer counts only for the election still selected when it arrives.
  const markChange = async (voter: Voter, marked: boolean, fallback: string, send: (electionId: string) => Promise<TurnoutSummary>) => {
    const electionId = selected.current;
    setBusy(true);
    setError("");
    backToSearch.current = true;
    const seq = ++turnoutSeq.current;
    try {
      const summary = await send(electionId);
      if (!alive.current) return;
      setOverrides((current) => withOverride(current, electionId, voter.id, marked));
      showTurnout(seq, summary);
      if (electionId === selected.current) {
        say(`${marked ? "Marked voted" : "Mark corrected"}: ${nameParts(voter).join(" ")}. Turnout ${summary.percent}%.`);
      }
    } catch (failure) {
      if (alive.current && electionId === selected.current) setError(errorText(failure, fallback));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const mark = (voter: Voter) =>
    markChange(voter, true, "Voter could not be marked.", (electionId) => api.markVoter(electionId, voter.id));

  const correct = (voter: Voter) => {
    const reason = window.prompt("Why is this vote mark being corrected?");
    if (!reason) return;
    void markChange(voter, false, "The mark could not be corrected.", (electionId) =>
      api.unmarkVoter(electionId, voter.id, reason),
    );
  };

  const create = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    void change("Election could not be created.", async () => {
      const created = await api.createElection(newName, newDate);
      await reload(created.id);
      if (!alive.current) return;
      setNewName("");
      landing.current = ".command-actions button";
      say(`Election created: ${created.name}.`);
    });
  };

  const setStatus = (election: Election, status: ElectionStatus) =>
    change("Election status could not be changed.", async () => {
      await api.setElectionStatus(election.id, status);
      await reload(election.id);
      landing.current = ".election-title h2";
      say(`Election ${status}: ${election.name}.`);
    });

  // After a change settles, focus goes where the next task starts, never to the page body.
  useLayoutEffect(() => {
    if (busy) return;
    if (landing.current) land(page.current?.querySelector<HTMLElement>(landing.current));
    landing.current = null;
    if (!backToSearch.current) return;
    backToSearch.current = false;
    search.current?.focus();
    search.current?.select();
  });

  const election = elections.find((e) => e.id === selectedId);
  const hasDesk = election !== undefined;
  // The desk opens with its search focused (once it is there), unless the clerk already went on to
  // a control of the page.
  useEffect(() => {
    const at = document.activeElement;
    if (hasDesk && (!at || !page.current?.contains(at) || at.tagName === "H1")) search.current?.focus();
  }, [hasDesk]);
  const shown = results?.electionId === selectedId ? results : null;
  const rows = shown?.items ?? [];
  const answered = shown?.q === searchText;
  const canMark = !busy && election?.status === "active";
  const percent = turnout?.percent ?? 0;

  return (
    <div className="election-desk" ref={page}>
      <header className="page-heading">
        <div>
          <span className="eyebrow">Local election desk</span>
          <h1>Election operations</h1>
          <p>Create an election, activate clerk mode, mark voters, and correct mistakes with an audit trail.</p>
        </div>
        {elections.length > 0 ? (
          <Field label="Election" className="election-select">
            {(id) => (
              <select id={id} value={selectedId} onChange={(event) => select(event.target.value)}>
                {elections.map((e) => (
                  <option key={e.id} value={e.id}>
                    {e.name} · {e.status}
                  </option>
                ))}
              </select>
            )}
          </Field>
        ) : null}
      </header>

      {error ? (
        <div className="notice notice--error" role="alert">
          {error}
        </div>
      ) : null}
      <p className="sr-only" role="status">
        <Said of={said}>{said?.text}</Said>
      </p>

      {elections.length === 0 ? (
        <section className="first-election">
          <RadioTower size={29} />
          <div>
            <span className="eyebrow">First election</span>
            <h2>Set up the local election desk</h2>
            <p>This creates the event. Voter marking starts only after an administrator activates it.</p>
          </div>
          <form onSubmit={create}>
            <Field label="Election name">
              {(id) => (
                <input
                  id={id}
                  type="text"
                  required
                  placeholder="2026 Municipal Election"
                  value={newName}
                  onChange={(event) => setNewName(event.target.value)}
                />
              )}
            </Field>
            <Field label="Election date">
              {(id) => <input id={id} type="date" required value={newDate} onChange={(event) => setNewDate(event.target.value)} />}
            </Field>
            <button type="submit" className="button button--primary" disabled={busy}>
              <Plus size={17} />
              Create election
            </button>
          </form>
        </section>
      ) : null}

      {election ? (
        <>
          <section className="election-command">
            <div className="election-title">
              <span className={`election-status election-status--${election.status}`}>
                <i />
                {election.status}
              </span>
              <h2>{election.name}</h2>
              <p>{electionDateText(election.election_date)}</p>
            </div>
            <div className="command-actions">
              {STATUS_ACTIONS.filter((action) => action.when(election.status)).map(({ label, className, icon: Icon, target }) => (
                <button
                  key={label}
                  type="button"
                  className={className}
                  disabled={busy}
                  onClick={() => void setStatus(election, target)}
                >
                  <Icon size={17} />
                  {label}
                </button>
              ))}
            </div>
          </section>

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

          <section className="election-layout">
            <div className="clerk-desk">
              <header>
                <div>
                  <span className="eyebrow">Clerk action</span>
                  <h2>Find and mark a voter</h2>
                </div>
                {election.status !== "active" ? <span className="desk-locked">Activate election to mark</span> : null}
              </header>
              <label className="search-control search-control--large">
                <Search size={19} />
                <input
                  ref={search}
                  type="search"
                  placeholder="Registration number or voter name"
                  aria-label="Registration number or voter name"
                  value={searchText}
                  onChange={(event) => setSearchText(event.target.value)}
                />
              </label>
              <div className="clerk-results">
                {!isSearchable(searchText) ? (
                  <div className="empty-compact">
                    <Search size={22} />
                    <span>Enter at least two characters</span>
                  </div>
                ) : rows.length > 0 ? (
                  rows.map((voter) => (
                    <article key={voter.id} data-voter={voter.id}>
                      <span className="voter-avatar" aria-hidden="true">
                        {voterInitials(voter)}
                      </span>
                      <div>
                        <strong>
                          <Isolated parts={nameParts(voter)} />
                        </strong>
                        <small>
                          <Isolated parts={voterLine(voter)} between=" · " />
                        </small>
                      </div>
                      {markedState(overrides, selectedId, voter) ? (
                        <div>
                          <span className="marked-label">
                            <Check size={14} />
                            Marked
                          </span>
                          <button
                            type="button"
                            className="text-link text-link--danger"
                            disabled={!canMark}
                            onClick={() => correct(voter)}
                          >
                            Correct
                          </button>
                        </div>
                      ) : (
                        <div>
                          <button
                            type="button"
                            className="button button--primary"
                            disabled={!canMark}
                            onClick={() => void mark(voter)}
                          >
                            <UserCheck size={16} />
                            Mark voted
                          </button>
                        </div>
                      )}
                    </article>
                  ))
                ) : shown?.failed && answered ? (
                  <div className="notice notice--error">
                    <TriangleAlert size={17} />
                    <span>{shown.failed}</span>
                    <TryAgain
                      field={search}
                      retry={() => {
                        say("");
                        searchAgain();
                      }}
                    />
                  </div>
                ) : answered ? (
                  <div className="empty-compact">
                    <UsersRound size={22} />
                    <span>No matching voter found</span>
                  </div>
                ) : (
                  <div className="empty-compact">
                    <Search size={22} />
                    <span>Searching...</span>
                  </div>
                )}
              </div>
            </div>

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
          </section>
        </>
      ) : null}
    </div>
  );
}
