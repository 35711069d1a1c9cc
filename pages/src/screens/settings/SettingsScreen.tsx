// Settings and recovery: the analytics choice and its queue, the workspace summary, updates,
// encrypted backups and restore, and the lock.
import { useLatest } from "../../app/latest";
import { ArchiveRestore, Check, DatabaseBackup, Lock, LockKeyhole, ShieldCheck, Signal } from "../../components/icons";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { LocalApiClient } from "../../api/client";
import type { BootstrapResponse, Profile, TelemetryStatus } from "../../api/types";
import { errorText } from "../../components/errorText";
import { Field } from "../../components/Field";
import { land } from "../../components/focusKeeper";
import { Said } from "../../components/StatusRegion";
import { chooseBackupDestination, chooseBackupSource, confirmAction } from "../../desktop";
import { backupFileName } from "../../components/backupName";
import { UpdatePanel } from "./UpdatePanel";

export interface SettingsScreenProps {
  api: LocalApiClient;
  bootstrap: BootstrapResponse;
  /** The local profile. */
  profile?: Profile;
  /** The runtime's "version". */
  currentVersion: string;
  onRefresh: () => Promise<void>;
  /** Locks the workspace (the frame's lock); the frame shows a failure itself. */
  onLocked: () => Promise<void>;
}

type Choice = "enabled" | "disabled";

const CHOICE_SAVED: Record<Choice, string> = {
  disabled: "Anonymous analytics disabled. Pending events were removed.",
  enabled: "Anonymous analytics enabled. Tovana will retry safely when offline.",
};

export function queueText(queued: number): string {
  if (queued === 0) return "No encrypted events are waiting to send.";
  return `${queued.toLocaleString()} encrypted ${queued === 1 ? "event is" : "events are"} waiting for delivery.`;
}

const localTime = (instant: string) => new Date(instant).toLocaleString();

/** Where an action was taken: its outcome is shown there, so the user sees it beside the button used. */
type Place = "privacy" | "backup" | "restore";

interface Notice {
  text: string;
  at: Place;
  failed?: boolean;
  /** Takes the focus: the controls used are gone or disabled once it shows. */
  focus?: boolean;
}

export function SettingsScreen({ api, bootstrap, profile, currentVersion, onRefresh, onLocked }: SettingsScreenProps) {
  // The action under way: it alone reads as working.
  const [busy, setBusy] = useState<Place | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  // The page's status region tells of each success once.
  const [said, setSaid] = useState<Notice | null>(null);
  const [source, setSource] = useState("");
  const [password, setPassword] = useState("");
  const [status, setStatus] = useState<TelemetryStatus>({ preference: bootstrap.telemetry, queued: 0 });
  // The analytics choice goes out one request at a time; a click while one is under way only
  // changes what is sent next, so the service always ends with the last choice made.
  const privacy = useRef<{ running: boolean; next?: Choice }>({ running: false });
  const mounted = useRef(true);

  // A failed read leaves the last known count.
  const statuses = useLatest<TelemetryStatus>(setStatus);
  const refreshStatus = useCallback(() => statuses.run(() => api.telemetryStatus(), () => undefined), [api, statuses]);

  useEffect(() => {
    void refreshStatus();
  }, [refreshStatus]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const begin = (at: Place) => {
    setBusy(at);
    setNotice(null);
  };
  const finish = () => {
    if (mounted.current) setBusy(null);
  };
  const succeeded = (text: string, at: Place, focus?: boolean) => {
    const next = { text, at, focus };
    setNotice(next);
    setSaid(next);
  };
  const failed = (failure: unknown, fallback: string, at: Place) => setNotice({ text: errorText(failure, fallback), at, failed: true });
  const clearError = () => setNotice((shown) => (shown?.failed ? null : shown));

  const shownNotice = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    shownNotice.current?.scrollIntoView({ block: "nearest" });
    if (notice?.focus) land(shownNotice.current);
  }, [notice]);
  const noticeAt = (at: Place) =>
    notice?.at === at && (
      <div
        ref={shownNotice}
        className={notice.failed ? "notice notice--error" : "notice notice--success"}
        role={notice.failed ? "alert" : undefined}
      >
        {notice.text}
      </div>
    );

  async function choose(choice: Choice) {
    const queue = privacy.current;
    queue.next = choice;
    begin("privacy");
    if (queue.running) return;
    queue.running = true;
    try {
      while (queue.next) {
        const sending = queue.next;
        queue.next = undefined;
        try {
          await api.setTelemetry(sending);
          if (queue.next) continue;
          await onRefresh();
          await refreshStatus();
          if (mounted.current && !queue.next) succeeded(CHOICE_SAVED[sending], "privacy");
        } catch (failure) {
          if (mounted.current && !queue.next) failed(failure, "Privacy setting could not be saved.", "privacy");
        }
      }
    } finally {
      queue.running = false;
      finish();
    }
  }

  async function backup() {
    const destination = await chooseBackupDestination();
    if (!destination) return;
    begin("backup");
    try {
      const info = await api.createBackup(destination);
      if (mounted.current) succeeded(`Encrypted backup created ${localTime(info.created_at)}.`, "backup");
    } catch (failure) {
      if (mounted.current) failed(failure, "Backup could not be created.", "backup");
    } finally {
      finish();
    }
  }

  async function selectBackup() {
    const chosen = await chooseBackupSource();
    if (!chosen || !mounted.current) return;
    setSource(chosen);
    setNotice((shown) => (shown?.failed ? shown : null));
  }

  async function restore() {
    if (!source || !password) {
      failed(null, "Select a backup and enter its administrator password.", "restore");
      return;
    }
    setBusy("restore");
    clearError();
    try {
      const info = await api.inspectBackup(source, password);
      if (!(await confirmAction(`Replace this workspace with the backup from ${localTime(info.created_at)}?`))) return;
      await api.restoreBackup(source, password);
      if (!mounted.current) return;
      succeeded("Backup restored and verified.", "restore", true);
      setSource("");
      setPassword("");
      await onRefresh();
    } catch (failure) {
      if (mounted.current) failed(failure, "Backup could not be restored.", "restore");
    } finally {
      finish();
    }
  }

  const telemetry = bootstrap.telemetry;

  return (
    <div className="settings-page">
      <header className="page-heading">
        <div>
          <p className="eyebrow">Desktop controls</p>
          <h1>Settings and recovery</h1>
          <p>Manage privacy, encrypted backups, and access to this local workspace.</p>
        </div>
        <button type="button" className="button button--secondary" onClick={() => void onLocked()}>
          <Lock size={17} aria-hidden="true" />
          Lock workspace
        </button>
      </header>
      {noticeAt("privacy")}
      <p className="sr-only" role="status">
        <Said of={said}>{said?.text}</Said>
      </p>

      <div className="settings-grid">
        <section className="settings-block">
          <ShieldCheck size={22} aria-hidden="true" />
          <h2>Anonymous product analytics</h2>
          <p>
            Never includes voter values, searches, filenames, filters, election outcomes, paths, accounts, device
            identity, or credentials.
          </p>
          <div className="settings-options">
            <SettingOption
              selected={telemetry === "enabled"}
              title="Enabled"
              detail="Share allowlisted product events, app version, and operating-system family."
              onClick={() => void choose("enabled")}
            />
            <SettingOption
              selected={telemetry === "disabled"}
              title="Disabled"
              detail="Do not create or send anonymous product analytics."
              onClick={() => void choose("disabled")}
            />
          </div>
          <div className="telemetry-status">
            <Signal size={17} aria-hidden="true" />
            <div>
              <strong>{telemetry === "enabled" ? "Analytics enabled" : "Analytics disabled"}</strong>
              <small>{queueText(status.queued)}</small>
            </div>
          </div>
          <p className="telemetry-boundary">
            Delivery is best effort and never blocks local work. Disabling analytics removes every pending event before
            the setting change completes.
          </p>
        </section>
        <section className="identity-section">
          <LockKeyhole size={22} aria-hidden="true" />
          <h2>Encrypted local workspace</h2>
          <dl>
            <dt>Workspace</dt>
            <dd>{profile?.name}</dd>
            <dt>Organization</dt>
            <dd>{profile?.organization}</dd>
            <dt>Scope</dt>
            <dd>{profile?.scope_name}</dd>
            <dt>Vault status</dt>
            <dd>Unlocked</dd>
          </dl>
        </section>
      </div>

      <UpdatePanel currentVersion={currentVersion} />

      <div className="backup-grid">
        <section className="backup-panel">
          <DatabaseBackup size={22} aria-hidden="true" />
          <h2>Create an encrypted backup</h2>
          <p>Save a portable, integrity-protected snapshot. The same administrator password is required to restore it.</p>
          <ul>
            <li>Includes voters, elections, imports, and audit history</li>
            <li>Verifies the database before saving</li>
            <li>Can be moved to a replacement Windows or Mac computer</li>
          </ul>
          <button type="button" className="button button--primary" disabled={!!busy} onClick={() => void backup()}>
            {busy === "backup" ? "Working..." : "Choose location and back up"}
          </button>
          {noticeAt("backup")}
        </section>
        <section className="backup-panel">
          <ArchiveRestore size={22} aria-hidden="true" />
          <h2>Restore a backup</h2>
          <p>Tovana authenticates and checks the backup before replacing the current workspace.</p>
          <button type="button" className="restore-select" onClick={() => void selectBackup()}>
            <ArchiveRestore size={19} aria-hidden="true" />
            <span>
              <strong>{source ? "Backup selected" : "Select a .tovana-backup file"}</strong>
              <small>{source ? backupFileName(source) : "The current workspace is unchanged until confirmation."}</small>
            </span>
          </button>
          {source && (
            <Field label="Backup administrator password">
              {(id) => <input id={id} type="password" autoComplete="off" value={password} onChange={(e) => setPassword(e.target.value)} />}
            </Field>
          )}
          <button
            type="button"
            className="button button--secondary"
            disabled={!!busy || !source || !password}
            onClick={() => void restore()}
          >
            Review and restore
          </button>
          {noticeAt("restore")}
        </section>
      </div>

      <aside className="recovery-note">
        <LockKeyhole size={20} aria-hidden="true" />
        <div>
          <strong>Keep a backup away from this computer</strong>
          <p>
            Local Tovana is private and free, but Quenmarro cannot recover a lost local database or forgotten password.
            Tovana Cloud adds managed offsite recovery.
          </p>
        </div>
      </aside>
    </div>
  );
}

interface SettingOptionProps {
  selected: boolean;
  title: string;
  detail: string;
  onClick: () => void;
}

export function SettingOption({ selected, title, detail, onClick }: SettingOptionProps) {
  return (
    <button type="button" className={selected ? "setting-option is-selected" : "setting-option"} aria-pressed={selected} onClick={onClick}>
      <span aria-hidden="true">{selected && <Check size={14} />}</span>
      <strong>{title}</strong>
      <small>{detail}</small>
    </button>
  );
}
