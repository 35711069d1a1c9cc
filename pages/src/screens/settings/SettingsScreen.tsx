// Settings and recovery: the analytics choice and its queue, the workspace summary, updates,
// encrypted backups and restore, and the lock.
import { ArchiveRestore, Check, DatabaseBackup, Lock, LockKeyhole, ShieldCheck, Signal } from "../../components/icons";
import { useEffect, useRef, useState } from "react";
import type { LocalApiClient } from "../../api/client";
import type { BootstrapResponse, Profile, TelemetryStatus } from "../../api/types";
import { errorText } from "../../components/errorText";
import { Field } from "../../components/Field";
import { SuccessNotice } from "../../components/StatusRegion";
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

export function SettingsScreen({ api, bootstrap, profile, currentVersion, onRefresh, onLocked }: SettingsScreenProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [success, setSuccess] = useState("");
  const [source, setSource] = useState("");
  const [password, setPassword] = useState("");
  const [status, setStatus] = useState<TelemetryStatus>({ preference: bootstrap.telemetry, queued: 0 });
  // The analytics choice goes out one request at a time; a click while one is under way only
  // changes what is sent next, so the service always ends with the last choice made.
  const privacy = useRef<{ running: boolean; next?: Choice }>({ running: false });
  const mounted = useRef(true);

  const refreshStatus = async () => {
    try {
      const next = await api.telemetryStatus();
      if (mounted.current) setStatus(next);
    } catch {
      // the last known count stays
    }
  };

  useEffect(() => {
    mounted.current = true;
    void refreshStatus();
    return () => {
      mounted.current = false;
    };
  }, [api]);

  const begin = () => {
    setBusy(true);
    setError("");
    setSuccess("");
  };
  const finish = () => {
    if (mounted.current) setBusy(false);
  };

  async function choose(choice: Choice) {
    const queue = privacy.current;
    queue.next = choice;
    begin();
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
          if (mounted.current && !queue.next) setSuccess(CHOICE_SAVED[sending]);
        } catch (failure) {
          if (mounted.current && !queue.next) setError(errorText(failure, "Privacy setting could not be saved."));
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
    begin();
    try {
      const info = await api.createBackup(destination);
      if (mounted.current) setSuccess(`Encrypted backup created ${localTime(info.created_at)}.`);
    } catch (failure) {
      if (mounted.current) setError(errorText(failure, "Backup could not be created."));
    } finally {
      finish();
    }
  }

  async function selectBackup() {
    const chosen = await chooseBackupSource();
    if (!chosen || !mounted.current) return;
    setSource(chosen);
    setSuccess("");
  }

  async function restore() {
    if (!source || !password) {
      setError("Select a backup and enter its administrator password.");
      return;
    }
    setBusy(true);
    setError("");
    try {
      const info = await api.inspectBackup(source, password);
      if (!(await confirmAction(`Replace this workspace with the backup from ${localTime(info.created_at)}?`))) return;
      await api.restoreBackup(source, password);
      if (!mounted.current) return;
      setSuccess("Backup restored and verified.");
      setSource("");
      setPassword("");
      await onRefresh();
    } catch (failure) {
      if (mounted.current) setError(errorText(failure, "Backup could not be restored."));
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
      {error !== "" && <div className="notice notice--error" role="alert">{error}</div>}
      <SuccessNotice text={success} />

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
          <button type="button" className="button button--primary" disabled={busy} onClick={() => void backup()}>
            {busy ? "Working..." : "Choose location and back up"}
          </button>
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
            disabled={busy || !source || !password}
            onClick={() => void restore()}
          >
            Review and restore
          </button>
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
