// The self-updater panel: check, the release found, download progress, install and restart.
import { CircleCheck, Download, RefreshCw, RotateCw, ShieldCheck } from "../../components/icons";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { land } from "../../components/focusKeeper";
import { useLatest } from "../../app/latest";
import {
  applyUpdateProgress,
  checkForUpdate,
  classifyUpdateError,
  installUpdate,
  takeRollbackNotice,
  type RollbackNotice,
  type UpdateErrorCode,
  type UpdateProgress,
  type UpdateRelease,
} from "./updates";

type PanelState = "idle" | "checking" | "current" | "available" | "downloading" | "installing" | "error";

export function UpdatePanel({ currentVersion }: { currentVersion: string }) {
  const [state, setState] = useState<PanelState>("idle");
  const [release, setRelease] = useState<UpdateRelease>();
  const [failure, setFailure] = useState<{ code: UpdateErrorCode; message: string }>();
  const [progress, setProgress] = useState<UpdateProgress>({ downloaded: 0, complete: false });
  const [rolledBack, setRolledBack] = useState<RollbackNotice>();
  const version = currentVersion || "unknown";
  const box = useRef<HTMLElement>(null);
  // Set by "Download and restart": its button goes away, so focus (and with it the view) follows the
  // download and then its outcome inside the panel, never back to the page's top.
  const following = useRef(false);

  useLayoutEffect(() => {
    if (!following.current) return;
    const target = box.current?.querySelector<HTMLElement>(".update-download, .update-state--error");
    if (state === "error") following.current = false;
    if (target && !target.contains(document.activeElement)) {
      land(target);
      target.scrollIntoView({ block: "nearest" });
    }
  }, [state]);

  const notices = useLatest<RollbackNotice | undefined>(setRolledBack);
  useEffect(() => {
    void notices.run(takeRollbackNotice);
  }, [notices]);

  async function check() {
    setState("checking");
    setFailure(undefined);
    try {
      const found = await checkForUpdate();
      setRelease(found);
      setState(found ? "available" : "current");
    } catch (caught) {
      setFailure(classifyUpdateError(caught, "check"));
      setState("error");
    }
  }

  async function install() {
    following.current = true;
    setState("downloading");
    setFailure(undefined);
    let current: UpdateProgress = { downloaded: 0, complete: false };
    setProgress(current);
    try {
      await installUpdate((event) => {
        current = applyUpdateProgress(current, event);
        setProgress(current);
        if (event.event === "Finished") setState("installing");
      });
    } catch (caught) {
      setFailure(classifyUpdateError(caught, "install"));
      setState("error");
    }
  }

  const checking = state === "checking";
  const working = checking || state === "downloading" || state === "installing";
  const percent = progress.percent;

  return (
    <section className="update-panel" aria-live="polite" ref={box}>
      <header>
        <span className="update-panel__icon" aria-hidden="true">
          <ShieldCheck size={20} />
        </span>
        <div>
          <p className="eyebrow">Desktop release</p>
          <h2>Tovana updates</h2>
          <p>Installed version {version}</p>
        </div>
        <button type="button" className="button button--secondary" disabled={working} onClick={() => void check()}>
          <RefreshCw size={16} aria-hidden="true" className={checking ? "is-spinning" : undefined} />
          {checking ? "Checking..." : "Check for updates"}
        </button>
      </header>
      {rolledBack && (
        <div className="update-state update-state--error">
          <RotateCw size={18} aria-hidden="true" />
          <div>
            <strong>Update undone</strong>
            <small>
              Version {rolledBack.version} could not start, so Tovana went back to version {rolledBack.currentVersion}.
            </small>
          </div>
        </div>
      )}
      {state === "idle" && <p className="update-panel__status">Updates are verified before Tovana can install them.</p>}
      {state === "current" && (
        <div className="update-state update-state--current">
          <CircleCheck size={18} aria-hidden="true" />
          <div>
            <strong>Tovana is up to date</strong>
            <small>Version {version} is the latest compatible release.</small>
          </div>
        </div>
      )}
      {state === "available" && release && (
        <div className="update-release">
          <Download size={18} aria-hidden="true" />
          <div>
            <strong>Version {release.version} is ready</strong>
            <p>{release.notes}</p>
          </div>
          <button type="button" className="button button--primary" onClick={() => void install()}>
            <Download size={16} aria-hidden="true" />
            Download and restart
          </button>
        </div>
      )}
      {(state === "downloading" || state === "installing") && (
        <div className="update-download">
          <div>
            <strong>{state === "downloading" ? "Downloading verified update" : "Installing verified update"}</strong>
            <span>{percent === undefined ? "Working" : `${percent}%`}</span>
          </div>
          <i>
            <b style={{ width: `${percent ?? 18}%` }} />
          </i>
          <small>
            {state === "downloading"
              ? "Your local workspace remains available if the download fails."
              : "Tovana will restart when installation finishes."}
          </small>
        </div>
      )}
      {state === "error" && failure && (
        <div className="update-state update-state--error">
          <RotateCw size={18} aria-hidden="true" />
          <div>
            <strong>Update not installed</strong>
            <small>
              {failure.message} ({failure.code})
            </small>
          </div>
        </div>
      )}
    </section>
  );
}
