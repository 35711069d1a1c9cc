// The imports page: choose the list type, the strategy and a workbook, start an import, follow
// the job to its end, read its counters and row notes, reopen earlier jobs, save the template.
import { Check, CircleAlert, FileSpreadsheet, History, Upload, X } from "../../components/icons";
import { useEffect, useLayoutEffect, useRef, useState, type ChangeEvent, type ReactNode } from "react";
import type { LocalApiClient } from "../../api/client";
import type { ImportJob, ImportMode, ImportStrategy } from "../../api/types";
import { useLatest } from "../../app/latest";
import { errorText } from "../../components/errorText";
import { land } from "../../components/focusKeeper";
import { ExportButton } from "../../components/ExportButton";
import { ResultMetric, formatCount, importStatusLabel } from "./ImportBlocks";
import { isRunning, jobFollower, progressPercent, selectedSizeText, withIssues, type JobFollower } from "./importJob";

const TEMPLATE_FILE_NAME = "tovana-voter-import-template.xlsx";
const ACCEPTED_TYPES = ".xlsx,application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

const MODES: { value: ImportMode; title: string; detail: string }[] = [
  { value: "supplementary", title: "Supplementary", detail: "Transfers and additions" },
  { value: "master", title: "Master list", detail: "Supplied full workbook" },
];

const STRATEGIES: { value: ImportStrategy; title: string; detail: string }[] = [
  { value: "skip", title: "Skip existing", detail: "Keep the record already in Tovana." },
  { value: "overwrite", title: "Update existing", detail: "Preserve its ID and election history." },
];

function StepHeading({ number, title, text }: { number: string; title: string; text: ReactNode }) {
  return (
    <div className="step-heading">
      <span aria-hidden="true">{number}</span>
      <div>
        <h2>{title}</h2>
        <p>{text}</p>
      </div>
    </div>
  );
}

function JobStateIcon({ status }: { status: string }) {
  if (status === "completed" || status === "completed_with_errors") return <Check size={15} />;
  if (status === "failed") return <CircleAlert size={15} />;
  return <Upload size={15} />;
}

function startedText(startedAt: string): string {
  const when = new Date(startedAt);
  return Number.isNaN(when.getTime()) ? startedAt : when.toLocaleString();
}

export interface ImportsScreenProps {
  api: LocalApiClient;
}

export function ImportsScreen({ api }: ImportsScreenProps) {
  const [file, setFile] = useState<File | null>(null);
  const [mode, setMode] = useState<ImportMode>("supplementary");
  const [strategy, setStrategy] = useState<ImportStrategy>("skip");
  const [history, setHistory] = useState<ImportJob[]>([]);
  const [job, setJob] = useState<ImportJob | null>(null);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState("");
  const input = useRef<HTMLInputElement>(null);
  // A started job's result takes the focus: the button pressed stays disabled until a new file is chosen.
  const landOnResult = useRef(false);

  const historyReads = useLatest<ImportJob[]>(setHistory);
  const follower = useRef<JobFollower | null>(null);
  const shownJob = useRef<ImportJob | null>(null);
  const showJob = (next: ImportJob) => {
    shownJob.current = next;
    setJob(next);
  };

  useEffect(() => {
    const reloadHistory = () => historyReads.run(async () => (await api.imports()).items).catch(() => undefined);
    const next = jobFollower({
      load: (id) => api.importJob(id),
      onJob: showJob,
      onFinished: () => void reloadHistory(),
    });
    follower.current = next;
    void reloadHistory();
    return () => {
      next.stop();
      historyReads.cancel();
    };
  }, [api, historyReads]);

  const show = (next: ImportJob) => {
    const shown = withIssues(next);
    showJob(shown);
    follower.current?.follow(shown);
  };
  // Of the actions on the shown job (start, open) only the newest one's answer shows.
  const shownReads = useLatest<ImportJob>((next) => show(next));

  const chooseFile = (event: ChangeEvent<HTMLInputElement>) => {
    setFile(event.target.files?.[0] ?? null);
  };

  const start = async () => {
    if (!file) {
      setError("Select an XLSX workbook first.");
      return;
    }
    setStarting(true);
    setError("");
    const shown = await shownReads.run(
      async () => {
        const started = await api.startImport(file, mode, strategy);
        setFile(null);
        if (input.current) input.current.value = "";
        return started;
      },
      (failure) => setError(errorText(failure, "The workbook could not be processed.")),
    );
    if (shown) landOnResult.current = true;
    setStarting(false);
  };

  const open = async (id: string) => {
    // Nothing of the job shown until now may arrive after the user asked for another one.
    follower.current?.stop();
    await shownReads.run(
      () => api.importJob(id),
      (failure) => {
        setError(errorText(failure, "Import details are unavailable."));
        // the job still shown goes on being followed if it runs
        if (shownJob.current) follower.current?.follow(shownJob.current);
      },
    );
  };



  // The bar only moves forward while one job is shown: the write pass starts its count again
  // after validation.
  const shownPercent = useRef({ id: "", percent: 0 });
  let percent = job ? progressPercent(job) : 0;
  if (job?.id === shownPercent.current.id) percent = Math.max(percent, shownPercent.current.percent);
  shownPercent.current = { id: job?.id ?? "", percent };
  const issues = job?.issues ?? [];
  const running = !!job && isRunning(job.status);
  const rows = job && `${formatCount(job.processed_rows)} of ${formatCount(job.total_rows)}`;

  // The progress is brought into view when a job starts to be shown, and its result when it ends.
  const result = useRef<HTMLElement>(null);
  useEffect(() => {
    result.current?.scrollIntoView({ block: "nearest" });
  }, [job?.id, running]);
  useLayoutEffect(() => {
    if (starting || !landOnResult.current) return;
    landOnResult.current = false;
    land(result.current?.querySelector("h2"));
  });

  return (
    <div className="import-page">
      <header className="page-heading">
        <div>
          <span className="eyebrow">Excel import</span>
          <h1>Bring in a voter list</h1>
          <p>Process supplementary transfers or a supplied master workbook locally, with a result for every row.</p>
        </div>
        <ExportButton
          label="Download template"
          fileName={TEMPLATE_FILE_NAME}
          make={() => api.importTemplate()}
          onFailure={(failure) => setError(errorText(failure, "The template could not be saved."))}
        />
      </header>

      {error ? (
        <div className="notice notice--error" role="alert">
          <span>{error}</span>
          <button type="button" className="icon-button" aria-label="Dismiss" onClick={() => setError("")}>
            <X size={16} />
          </button>
        </div>
      ) : null}

      <section className="import-layout">
        <div className="import-builder">
          <StepHeading
            number="1"
            title="Choose the list type"
            text="Supplementary is best for transfers and newly supplied voters. Master processes the full workbook without deleting missing records."
          />
          <div className="choice-segments">
            {MODES.map((choice) => (
              <button
                key={choice.value}
                type="button"
                className={mode === choice.value ? "is-active" : undefined}
                aria-pressed={mode === choice.value}
                onClick={() => setMode(choice.value)}
              >
                <strong>{choice.title}</strong>
                <small>{choice.detail}</small>
              </button>
            ))}
          </div>

          <StepHeading
            number="2"
            title="Handle existing registrations"
            text="Tovana matches registration numbers before changing any record."
          />
          <div className="radio-options" role="radiogroup">
            {STRATEGIES.map((choice) => (
              <button
                key={choice.value}
                type="button"
                role="radio"
                className={strategy === choice.value ? "is-active" : undefined}
                aria-checked={strategy === choice.value}
                onClick={() => setStrategy(choice.value)}
              >
                <i aria-hidden="true">{strategy === choice.value ? <Check size={12} /> : null}</i>
                <span>
                  <strong>{choice.title}</strong>
                  <small>{choice.detail}</small>
                </span>
              </button>
            ))}
          </div>

          <StepHeading
            number="3"
            title="Select the Excel workbook"
            text={
              <>
                Only <code>.xlsx</code> files are accepted. The file stays on this computer.
              </>
            }
          />
          <input
            ref={input}
            id="import-file"
            className="sr-only"
            type="file"
            aria-label="Voter workbook"
            accept={ACCEPTED_TYPES}
            tabIndex={-1}
            onChange={chooseFile}
          />
          <button
            type="button"
            className={file ? "file-drop is-selected" : "file-drop"}
            onClick={() => input.current?.click()}
          >
            {file ? <FileSpreadsheet size={26} /> : <Upload size={26} />}
            <strong>{file ? file.name : "Choose an XLSX workbook"}</strong>
            <small>{file ? selectedSizeText(file.size) : "Use the Tovana template columns for the clearest results."}</small>
          </button>

          <div className="import-submit">
            <div>
              <strong>{strategy === "overwrite" ? "Existing voters may be updated" : "Existing voters will be kept"}</strong>
              <small>No voter will be deleted by this import.</small>
            </div>
            <button
              type="button"
              className="button button--primary"
              disabled={starting || !file}
              onClick={() => void start()}
            >
              <Upload size={17} />
              {starting ? "Starting..." : "Process workbook"}
            </button>
          </div>
        </div>

        <aside className="import-history" aria-label="Import history">
          <header>
            <History size={18} />
            <div>
              <h2>Import history</h2>
              <small>Latest activity on this computer</small>
            </div>
          </header>
          {history.length === 0 ? (
            <div className="empty-compact">
              <FileSpreadsheet size={22} />
              <span>No imports yet</span>
            </div>
          ) : (
            history.map((entry) => (
              <button key={entry.id} type="button" className="history-row" onClick={() => void open(entry.id)}>
                <span className={`job-state job-state--${entry.status}`} aria-label={importStatusLabel(entry.status)}>
                  <JobStateIcon status={entry.status} />
                </span>
                <span>
                  <strong>{entry.filename}</strong>
                  <small>
                    {entry.mode} · <span>{startedText(entry.started_at)}</span>
                  </small>
                </span>
                <b title="Inserted and updated">{formatCount(entry.inserted_rows + entry.updated_rows)}</b>
              </button>
            ))
          )}
        </aside>
      </section>

      {job ? (
        <section ref={result} className="job-result">
          <header>
            <div>
              <span className="eyebrow">Import result</span>
              <h2>{job.filename}</h2>
            </div>
            <span className={`status-chip status-chip--${job.status}`} role="status">
              <span key={job.status}>{importStatusLabel(job.status)}</span>
            </span>
          </header>

          {running ? (
            <div className="job-progress">
              <div>
                <strong>Processing locally</strong>
                <span>{percent}%</span>
              </div>
              <i
                role="progressbar"
                aria-label="Import progress"
                {...(job.total_rows > 0 && {
                  "aria-valuenow": percent,
                  "aria-valuetext": `${percent} %, ${rows} rows`,
                })}
              >
                <span style={{ width: `${percent}%` }} />
              </i>
              <small>
                {rows} rows checked
              </small>
            </div>
          ) : null}

          <div className="result-metrics">
            <ResultMetric label="Inserted" value={job.inserted_rows} />
            <ResultMetric label="Updated" value={job.updated_rows} />
            <ResultMetric label="Skipped" value={job.skipped_rows} />
            <ResultMetric label="Needs review" value={job.failed_rows} danger={job.failed_rows > 0} />
          </div>

          {issues.length > 0 ? (
            <div className="issue-list">
              <header>
                <h3>Row notes</h3>
                <small>{issues.length} shown</small>
              </header>
              {issues.map((issue) => (
                <div key={issue.id} className={`issue-row issue-row--${issue.severity}`}>
                  <span>Row {issue.row_number}</span>
                  <strong>{issue.regnum || issue.field || "Workbook row"}</strong>
                  <p>{issue.message}</p>
                </div>
              ))}
            </div>
          ) : job.status === "completed" ? (
            <div className="success-note">
              <Check size={17} />
              <span>Every processed row completed without an error.</span>
            </div>
          ) : null}
        </section>
      ) : null}
    </div>
  );
}
