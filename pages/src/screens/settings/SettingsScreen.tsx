// Stand-in until this page is built: a plain panel naming the page, with the lock button.
import type { LocalApiClient } from "../../api/client";
import type { BootstrapResponse, Profile } from "../../api/types";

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

export function SettingsScreen({ onLocked }: SettingsScreenProps) {
  return (
    <section className="screen-placeholder" data-page="settings">
      <h1>Settings</h1>
      <p>This page is not available yet.</p>
      <button type="button" className="button button--secondary" onClick={() => void onLocked()}>
        Lock workspace
      </button>
    </section>
  );
}
