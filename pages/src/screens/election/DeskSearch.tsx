// The clerk's desk: find a voter by number or name, mark the voter, or correct a wrong mark.
import { Check, Search, TriangleAlert, UserCheck, UsersRound } from "../../components/icons";
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "react";
import type { LocalApiClient } from "../../api/client";
import type { Election, Voter } from "../../api/types";
import { useLatest } from "../../app/latest";
import { readFailure } from "../../components/errorText";
import { Isolated } from "../../components/Isolated";
import { TryAgain } from "../../components/TryAgain";
import { nameParts } from "../voters/voterParts";
import {
  SEARCH_PAGE_SIZE,
  SEARCH_PAUSE_MS,
  isSearchable,
  markedState,
  voterInitials,
  voterLine,
  withOverride,
  type MarkOverrides,
} from "./deskModel";

interface SearchResults {
  /** The election the search named: its answer's marked states belong to it alone. */
  electionId: string;
  /** The text searched, as typed: an answer for an older text never says "no match" for this one. */
  q: string;
  items: Voter[];
  total: number;
  /** Set when the search got no answer: what went wrong, never shown as "no match". */
  failed?: string;
}

export interface DeskSearchProps {
  api: LocalApiClient;
  election: Election;
  /** A change of the page is under way: the row buttons wait. */
  busy: boolean;
  /** Sends a mark (true) or a correction with its reason (false); gives whether the service took it. */
  change: (voter: Voter, marked: boolean, reason?: string) => Promise<boolean>;
  /** The page's status region (a stable function). */
  say: (text: string) => void;
}

export function DeskSearch({ api, election, busy, change, say }: DeskSearchProps) {
  const [searchText, setSearchText] = useState("");
  const [results, setResults] = useState<SearchResults | null>(null);
  // Counts the clerk's "Try again" presses: each one runs the same search once more.
  const [attempt, searchAgain] = useReducer((n: number) => n + 1, 0);
  const [overrides, setOverrides] = useState<MarkOverrides>(() => new Map());
  const search = useRef<HTMLInputElement>(null);
  // Set while a mark or correction runs: once it settles, focus goes back to the search with its
  // text selected, so the next number replaces it. Never to the row's new button: its Enter would
  // undo what was just done (a stray second Enter after "Mark voted" would ask for a correction).
  const backToSearch = useRef(false);
  const searches = useLatest<SearchResults>((found) => {
    setResults(found);
    say(found.failed ?? `${found.total.toLocaleString()} voter${found.total === 1 ? "" : "s"} found`);
  });
  const electionId = election.id;

  // The desk opens with its search focused, unless the clerk already went on to a control of the page.
  useEffect(() => {
    const at = document.activeElement;
    if (!at?.closest(".election-desk") || at.tagName === "H1") search.current?.focus();
  }, []);

  useEffect(() => {
    if (!isSearchable(searchText)) {
      setResults(null);
      return;
    }
    const timer = setTimeout(() => {
      const shown = { electionId, q: searchText };
      void searches.run(async () => {
        try {
          const { items, total } = await api.voters({ q: searchText, election_id: electionId, page: 1, page_size: SEARCH_PAGE_SIZE });
          return { ...shown, items: items.slice(0, SEARCH_PAGE_SIZE), total };
        } catch (failure) {
          // A failed search must never read as "no such voter": a registered voter would look unregistered.
          return { ...shown, items: [], total: 0, failed: `The search failed. ${readFailure(failure, "")}`.trim() };
        }
      });
    }, SEARCH_PAUSE_MS);
    return () => {
      clearTimeout(timer);
      searches.cancel();
    };
  }, [api, searchText, electionId, attempt, searches]);

  useLayoutEffect(() => {
    if (busy || !backToSearch.current) return;
    backToSearch.current = false;
    search.current?.focus();
    search.current?.select();
  });

  const act = async (voter: Voter, marked: boolean, reason?: string) => {
    backToSearch.current = true;
    if (await change(voter, marked, reason)) setOverrides((current) => withOverride(current, electionId, voter.id, marked));
  };

  const correct = (voter: Voter) => {
    const reason = window.prompt("Why is this vote mark being corrected?");
    if (reason) void act(voter, false, reason);
  };

  const shown = results?.electionId === electionId ? results : null;
  const rows = shown?.items ?? [];
  const answered = shown?.q === searchText;
  const canMark = !busy && election.status === "active";

  return (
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
              {markedState(overrides, electionId, voter) ? (
                <div>
                  <span className="marked-label">
                    <Check size={14} />
                    Marked
                  </span>
                  <button type="button" className="text-link text-link--danger" disabled={!canMark} onClick={() => correct(voter)}>
                    Correct
                  </button>
                </div>
              ) : (
                <div>
                  <button type="button" className="button button--primary" disabled={!canMark} onClick={() => void act(voter, true)}>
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
  );
}
