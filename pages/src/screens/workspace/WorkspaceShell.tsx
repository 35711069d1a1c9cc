// Placeholder until the workspace frame is built: names the screen and the bootstrap state.
import type { LocalApiClient } from "../../api/client";
import type { BootstrapResponse, Runtime } from "../../api/types";
import { BrandBlock } from "../../components/BrandBlock";

export interface WorkspaceShellProps {
  bootstrap: BootstrapResponse;
  runtime: Runtime;
  client: LocalApiClient;
  onRefresh: () => Promise<void>;
}

export function WorkspaceShell({ bootstrap }: WorkspaceShellProps) {
  return (
    <main className="screen-placeholder" data-screen="workspace">
      <BrandBlock />
      <h1>Workspace</h1>
      <p>
        {bootstrap.active_profile?.name ?? "The workspace"} is open (vault state: {bootstrap.vault_state}).
      </p>
    </main>
  );
}
