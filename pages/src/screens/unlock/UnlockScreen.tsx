// The page of a workspace that exists but is not open: sign-in, the one-time migration of a
// legacy database, and recovery from an encrypted backup.
import { ArchiveRestore, Database, KeyRound, LockKeyhole, ShieldCheck } from "../../components/icons";
import { useState, type FormEvent } from "react";
import type { LocalApiClient } from "../../api/client";
import type { BootstrapResponse } from "../../api/types";
import { BrandBlock } from "../../components/BrandBlock";
import { chooseBackupSource, confirmAction } from "../../desktop";
import { backupFileName } from "../../components/backupName";
import { Field } from "../../components/Field";

export interface UnlockScreenProps {
  bootstrap: BootstrapResponse;
  client: LocalApiClient;
  /** Re-reads the bootstrap answer; the root screen then shows the workspace. */
  onRefresh: () => Promise<void>;
}

const texts = {
  signIn: {
    eyebrow: "Local sign in",
    heading: "Open Tovana",
    lead: "Use the administrator email and password created during setup.",
    submit: "Open workspace",
  },
  migration: {
    eyebrow: "One-time security upgrade",
    heading: "Secure your existing workspace",
    lead: "Enter the administrator account already used on this computer. Tovana will migrate the setup into the encrypted Phase 1 vault.",
    submit: "Secure and open workspace",
  },
};

export function UnlockScreen({ bootstrap, client, onRefresh }: UnlockScreenProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [backupPath, setBackupPath] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  const migration = bootstrap.vault_state === "migration_required";
  const mode = migration ? texts.migration : texts.signIn;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    setError("");
    try {
      if (migration) await client.migrate(email, password);
      else await client.unlock(email, password);
      await onRefresh();
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : "The workspace could not be opened.");
    } finally {
      setBusy(false);
    }
  };

  const chooseBackup = async () => {
    const path = await chooseBackupSource();
    if (path) setBackupPath(path);
  };

  const restore = async () => {
    if (!backupPath || !password) {
      setError("Select a backup and enter its administrator password.");
      return;
    }
    setBusy(true);
    setError("");
    try {
      const info = await client.inspectBackup(backupPath, password);
      const created = new Date(info.created_at).toLocaleString();
      const confirmed = await confirmAction(
        `Restore the Tovana backup created ${created}? The current local workspace will be replaced.`,
      );
      if (!confirmed) return;
      await client.restoreBackup(backupPath, password);
      await onRefresh();
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : "The backup could not be restored.");
    } finally {
      setBusy(false);
    }
  };

  return (
    <main className="unlock-shell" data-screen="unlock">
      <section className="unlock-identity">
        <BrandBlock />
        <div className="unlock-orbit" aria-hidden="true">
          <span>
            <LockKeyhole size={34} />
          </span>
          <i />
          <i />
          <i />
        </div>
        <div className="unlock-copy">
          <span className="eyebrow eyebrow--light">Private desktop workspace</span>
          <h2>Your election records stay encrypted on this computer.</h2>
          <p>Open Tovana with the local administrator account. Nothing is sent to the cloud.</p>
        </div>
        <div className="unlock-proof">
          <ShieldCheck size={19} />
          <span>
            <strong>Encrypted at rest</strong>
            <small>Database, working files, and manual backups are protected.</small>
          </span>
        </div>
      </section>

      <section className="unlock-form-wrap">
        <form className="unlock-form" onSubmit={submit}>
          <div className="unlock-icon">{migration ? <Database size={25} /> : <KeyRound size={25} />}</div>
          <span className="eyebrow">{mode.eyebrow}</span>
          <h1>{mode.heading}</h1>
          <p className="unlock-lead">{mode.lead}</p>

          <Field label="Administrator email">
            {(id) => (
              <input
                id={id}
                type="email"
                autoComplete="username"
                required
                autoFocus
                value={email}
                onChange={(event) => setEmail(event.target.value)}
              />
            )}
          </Field>
          <Field label="Password">
            {(id) => (
              <input
                id={id}
                type="password"
                autoComplete="current-password"
                required
                value={password}
                onChange={(event) => setPassword(event.target.value)}
              />
            )}
          </Field>

          {/* there before any message, with room for one, so the form never moves when one appears */}
          <p className="form-error" role="alert">
            {error}
          </p>

          <button type="submit" className="button button--primary unlock-submit" disabled={busy}>
            {busy ? "Opening securely..." : mode.submit}
          </button>

          <div className="restore-divider">
            <span>Recovery</span>
          </div>

          <button type="button" className="restore-select" onClick={chooseBackup}>
            <ArchiveRestore size={19} />
            <span>
              {backupPath ? (
                <>
                  <strong>Backup selected</strong>
                  <small>{backupFileName(backupPath)}</small>
                </>
              ) : (
                <>
                  <strong>Restore an encrypted backup</strong>
                  <small>Use a .tovana-backup file from this or another computer.</small>
                </>
              )}
            </span>
          </button>

          {backupPath ? (
            <button type="button" className="button button--secondary" disabled={busy || !password} onClick={restore}>
              Review and restore backup
            </button>
          ) : null}
        </form>
      </section>
    </main>
  );
}
