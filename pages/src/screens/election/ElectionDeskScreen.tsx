// The election desk: elections and their status, the clerk's search with mark and correction,
// and the turnout of the selected election in total and per polling area.
import { CircleStop, RadioTower, RotateCcw, Plus, type LucideIcon } from "../../components/icons";
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type FormEvent } from "react";
import type { LocalApiClient } from "../../api/client";
import type { Election, ElectionStatus, TurnoutSummary, Voter } from "../../api/types";
import { useLatest } from "../../app/latest";
import { errorText } from "../../components/errorText";
import { Field } from "../../components/Field";
import { land } from "../../components/focusKeeper";
import { Said } from "../../components/StatusRegion";
import { nameParts } from "../voters/voterParts";
import { DeskSearch } from "./DeskSearch";
import { ElectionPicker } from "./ElectionPicker";
import { electionDateText, pickElection, todayUtc } from "./deskModel";
import { AreaTurnout, TurnoutMetrics } from "./TurnoutPanel";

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

export interface ElectionDeskScreenProps {
  api: LocalApiClient;
}

export function ElectionDeskScreen({ api }: ElectionDeskScreenProps) {
  const [elections, setElections] = useState<Election[]>([]);
  const [selectedId, setSelectedId] = useState("");
  const [turnout, setTurnout] = useState<TurnoutSummary | null>(null);
  // Each reload of the list reads the selected election's turnout again, even when it stays selected.
  const [turnoutAsked, askTurnout] = useReducer((n: number) => n + 1, 0);
  const [newName, setNewName] = useState("");
  const [newDate, setNewDate] = useState(() => todayUtc());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  // What the status region last said: a search's count, a mark's outcome with the turnout.
  const [said, setSaid] = useState<{ text: string } | null>(null);
  const say = useCallback((text: string) => setSaid({ text }), []);
  // What takes focus once a creation or status change has settled: the control in the place of the
  // one pressed, or the election whose status changed.
  const landing = useRef<string | null>(null);
  const page = useRef<HTMLDivElement>(null);

  // Every request whose answer is a turnout (a read, a mark, a correction) goes through one guard:
  // only the newest is shown, so an answer for an election no longer selected changes nothing.
  const turnouts = useLatest<TurnoutSummary>(setTurnout);
  const lists = useLatest<{ items: Election[]; preferred?: string }>(({ items, preferred }) => {
    setElections(items);
    setSelectedId((current) => preferred ?? (current || pickElection(items)));
    askTurnout();
  });

  /** Reads the list again; keeps the selection (or takes `preferred`), whose turnout is read again. */
  const reload = useCallback(
    (preferred?: string) => lists.run(async () => ({ items: (await api.elections()).items, preferred })),
    [api, lists],
  );

  useEffect(() => {
    reload().catch((failure) => setError(errorText(failure, "Election details are unavailable.")));
  }, [reload]);

  useEffect(() => {
    if (selectedId) void turnouts.run(() => api.turnout(selectedId), () => setTurnout(null));
  }, [api, selectedId, turnoutAsked, turnouts]);

  /** Runs one change with busy on; a failure shows its text, or the fallback. */
  const change = async (fallback: string, work: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      await work();
    } catch (failure) {
      setError(errorText(failure, fallback));
    } finally {
      setBusy(false);
    }
  };

  // A mark or correction; its answer counts only while no newer turnout was asked for (the
  // selection moved), and then neither its turnout nor its failure is shown.
  const markChange = async (voter: Voter, marked: boolean, reason?: string) => {
    const electionId = selectedId;
    let took = false;
    let percent = 0;
    setBusy(true);
    setError("");
    const shown = await turnouts.run(
      async () => {
        const summary = marked ? await api.markVoter(electionId, voter.id) : await api.unmarkVoter(electionId, voter.id, reason ?? "");
        took = true;
        percent = summary.percent;
        return summary;
      },
      (failure) => setError(errorText(failure, marked ? "Voter could not be marked." : "The mark could not be corrected.")),
    );
    if (shown) say(`${marked ? "Marked voted" : "Mark corrected"}: ${nameParts(voter).join(" ")}. Turnout ${percent}%.`);
    setBusy(false);
    return took;
  };

  const create = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    void change("Election could not be created.", async () => {
      const created = await api.createElection(newName, newDate);
      await reload(created.id);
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

  // After a creation or status change settles, focus goes where the next task starts, never to the page body.
  useLayoutEffect(() => {
    if (busy || !landing.current) return;
    land(page.current?.querySelector<HTMLElement>(landing.current));
    landing.current = null;
  });

  const election = elections.find((e) => e.id === selectedId);

  return (
    <div className="election-desk" ref={page}>
      <header className="page-heading">
        <div>
          <span className="eyebrow">Local election desk</span>
          <h1>Election operations</h1>
          <p>Create an election, activate clerk mode, mark voters, and correct mistakes with an audit trail.</p>
        </div>
        {elections.length > 0 ? <ElectionPicker elections={elections} selectedId={selectedId} onSelect={setSelectedId} /> : null}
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

          <TurnoutMetrics turnout={turnout} />

          <section className="election-layout">
            <DeskSearch api={api} election={election} busy={busy} change={markChange} say={say} />
            <AreaTurnout turnout={turnout} />
          </section>
        </>
      ) : null}
    </div>
  );
}
