// The master list of active voters: search, filters, paging, export and the editor drawer.
import { Pencil, Plus, Search, X } from "../../components/icons";
import { FilterSelect } from "../../components/FilterSelect";
import { Pagination } from "../../components/Pagination";
import { useLatest } from "../../app/latest";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { LocalApiClient } from "../../api/client";
import type { Voter, VoterFilters, VoterOptions, VoterPage } from "../../api/types";
import { errorText, readFailure } from "../../components/errorText";
import { TryAgain } from "../../components/TryAgain";
import { ExportButton } from "../../components/ExportButton";
import { VoterEditorDrawer } from "./VoterEditorDrawer";
import {
  formatBirthDate,
  hasVoterFilters,
  TableMessageRow,
  voterDisplayName,
  voterInitials,
  VoterName,
} from "./voterParts";
import { Isolated } from "../../components/Isolated";
import { Said } from "../../components/StatusRegion";

export interface VotersScreenProps {
  api: LocalApiClient;
}

const FIRST_PAGE: VoterFilters = { page: 1, page_size: 25 };
const NO_OPTIONS: VoterOptions = { polling_areas: [], zones: [], genders: [], vote_preferences: [] };
const SEARCH_PAUSE_MS = 250;

export function VotersScreen({ api }: VotersScreenProps) {
  const [state, setState] = useState<VoterFilters>(FIRST_PAGE);
  const [answer, setAnswer] = useState<VoterPage | null>(null);
  const [options, setOptions] = useState<VoterOptions>(NO_OPTIONS);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  // The notice tells of a failed list load (not an export), which "Try again" repeats.
  const [loadFailed, setLoadFailed] = useState(false);
  const [target, setTarget] = useState<"new" | Voter | null>(null);
  // The page's status region: each list's total as it arrives, and an export's outcome.
  const [said, setSaid] = useState<{ text: string } | null>(null);

  // Only the answer of the newest list or option request is taken, so quick paging or typing
  // never ends on an older page.
  const lists = useLatest<VoterPage>((page) => {
    setAnswer(page);
    setSaid({ text: `${page.total.toLocaleString()} voters` });
    setLoading(false);
  });
  const optionReads = useLatest<VoterOptions>(setOptions);
  const searchField = useRef<HTMLInputElement>(null);
  const table = useRef<HTMLDivElement>(null);
  const heading = useRef<HTMLElement>(null);
  // Where focus goes once the list that an action asked for is shown: the table's top after a page
  // turn (the button pressed sits below the new rows), the edited voter's row after a save (the
  // drawer's opener went away with the old rows), else the opener of a new voter.
  const landing = useRef<"table" | { voter: string } | null>(null);

  const loadList = useCallback(
    (query: VoterFilters) => {
      setLoading(true);
      setError("");
      setLoadFailed(false);
      return lists.run(
        () => api.voters(query),
        (failure) => {
          landing.current = null;
          setError(readFailure(failure, "Voters could not be loaded."));
          setLoadFailed(true);
          setLoading(false);
        },
      );
    },
    [api, lists],
  );

  // A failure leaves the selects as they were.
  const loadOptions = useCallback(() => optionReads.run(() => api.voterOptions(), () => undefined), [api, optionReads]);

  useEffect(() => {
    const timer = setTimeout(() => void loadList(state), state.q ? SEARCH_PAUSE_MS : 0);
    return () => clearTimeout(timer);
  }, [state, loadList]);

  useEffect(() => {
    void loadOptions();
  }, [loadOptions]);

  const setFilter = (key: "q" | "pa" | "zone" | "vote_pref", value: string) =>
    setState((previous) => ({ ...previous, [key]: value, page: 1 }));
  const turnPage = (step: number) => {
    landing.current = "table";
    setState((previous) => ({ ...previous, page: (previous.page ?? 1) + step }));
  };

  useLayoutEffect(() => {
    const to = landing.current;
    // a page turn lands once its own page is shown (its load starts after this render)
    if (loading || !to || (to === "table" && answer?.page !== state.page)) return;
    landing.current = null;
    const box = table.current;
    if (to === "table") {
      box?.scrollIntoView({ block: "start" });
      box?.focus({ preventScroll: true });
    } else {
      (box?.querySelector<HTMLElement>(`[data-voter="${to.voter}"] button`) ?? heading.current?.querySelector<HTMLElement>(".button--primary"))?.focus();
    }
  });

  const exportFailed = (failure: unknown) => {
    setError(errorText(failure, "The voter list could not be saved."));
    setLoadFailed(false);
  };

  const saved = async () => {
    landing.current = { voter: target && target !== "new" ? target.id : "" };
    setTarget(null);
    await loadList(state);
    await loadOptions();
  };

  const filtered = hasVoterFilters(state);
  const items = answer?.items ?? [];

  return (
    <div className="voters-page">
      <header className="page-heading" ref={heading}>
        <div>
          <p className="eyebrow">Voter records</p>
          <h1>Master list</h1>
          <p>Find, review, and maintain the voter universe stored on this computer.</p>
        </div>
        <div className="heading-actions">
          <ExportButton
            label="Export Excel"
            fileName="tovana-voters.xlsx"
            make={() => api.exportVoters(state)}
            onFailure={exportFailed}
            say={(text) => setSaid({ text })}
          />
          <button type="button" className="button button--primary" onClick={() => setTarget("new")}>
            <Plus size={17} aria-hidden="true" />
            Add voter
          </button>
        </div>
      </header>

      <div className="filter-bar">
        <div className="search-control">
          <Search size={18} aria-hidden="true" />
          <input
            ref={searchField}
            type="search"
            aria-label="Search voters"
            placeholder="Registration, name, or street"
            value={state.q ?? ""}
            onChange={(event) => setFilter("q", event.target.value)}
          />
          {state.q ? (
            <button type="button" className="filter-clear" aria-label="Clear search" onClick={() => setFilter("q", "")}>
              <X size={15} aria-hidden="true" />
            </button>
          ) : null}
        </div>
        <FilterSelect label="Polling area" value={state.pa ?? ""} options={options.polling_areas} onChange={(value) => setFilter("pa", value)} />
        <FilterSelect label="Zone" value={state.zone ?? ""} options={options.zones} onChange={(value) => setFilter("zone", value)} />
        <FilterSelect
          label="Preference"
          value={state.vote_pref ?? ""}
          options={options.vote_preferences}
          onChange={(value) => setFilter("vote_pref", value)}
        />
      </div>

      {error ? (
        <div className="notice notice--error" role="alert">
          {error}
          {loadFailed ? <TryAgain field={searchField} retry={() => void loadList(state)} /> : null}
        </div>
      ) : null}

      <section className="data-panel">
        <div className="data-panel-head">
          <div>
            <strong>{(answer?.total ?? 0).toLocaleString()} voters</strong>
            <p className="sr-only" role="status">
              <Said of={said}>{said?.text}</Said>
            </p>
            <small>{filtered ? "Filtered result" : "Complete active list"}</small>
          </div>
          {filtered ? (
            <button type="button" className="text-link" onClick={() => setState(FIRST_PAGE)}>
              Clear filters
            </button>
          ) : null}
        </div>
        <div className="table-wrap" role="region" aria-label="Voter table" tabIndex={0} ref={table}>
          <table className="data-table">
            <thead>
              <tr>
                <th>Registration</th>
                <th>Voter</th>
                <th>Polling area</th>
                <th>Address</th>
                <th>Zone</th>
                <th>Preference</th>
                <th>
                  <span className="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {loading ? (
                <TableMessageRow text="Loading voter records..." />
              ) : answer && items.length === 0 && !loadFailed ? (
                <TableMessageRow text="No voters match these filters." />
              ) : (
                items.map((voter) => {
                  const name = voterDisplayName(voter);
                  const address = [voter.houseNo, voter.street].filter((part) => part !== "");
                  return (
                    <tr key={voter.id} data-voter={voter.id} onDoubleClick={() => setTarget(voter)}>
                      <td data-label="Registration">
                        <strong>{voter.regnum}</strong>
                      </td>
                      <td data-label="Voter">
                        <div className="person-cell">
                          <span aria-hidden="true">{voterInitials(voter)}</span>
                          <div>
                            <strong>
                              <VoterName voter={voter} />
                            </strong>
                            <small>
                              <bdi>{voter.gender || "Gender not set"}</bdi>
                              {voter.birthDate ? ` · ${formatBirthDate(voter.birthDate)}` : ""}
                            </small>
                          </div>
                        </div>
                      </td>
                      <td data-label="Polling area">
                        <span>{voter.pa || "—"}</span>
                      </td>
                      <td data-label="Address">
                        <span>{address.length ? <Isolated parts={address} /> : "—"}</span>
                      </td>
                      <td data-label="Zone">
                        <span>{voter.zone || "—"}</span>
                      </td>
                      <td data-label="Preference">
                        <span className="table-tag">{voter.vote_pref || "Not set"}</span>
                      </td>
                      <td data-label="Actions">
                        <button
                          type="button"
                          className="icon-button row-action"
                          title="Review voter"
                          aria-label={`Review ${name}`}
                          onClick={() => setTarget(voter)}
                        >
                          <Pencil size={15} aria-hidden="true" />
                        </button>
                      </td>
                    </tr>
                  );
                })
              )}
            </tbody>
          </table>
        </div>
        <Pagination asked={state.page ?? 1} shown={answer} onTurn={turnPage} />
      </section>

      {target ? (
        <VoterEditorDrawer
          key={target === "new" ? "new" : target.id}
          voter={target}
          api={api}
          onClose={() => setTarget(null)}
          onSaved={saved}
        />
      ) : null}
    </div>
  );
}
