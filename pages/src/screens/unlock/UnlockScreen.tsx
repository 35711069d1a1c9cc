// Placeholder until the unlock screen is built: names the screen and the bootstrap state.
import type { LocalApiClient } from "../../api/client";
import type { BootstrapResponse } from "../../api/types";
import { BrandBlock } from "../../components/BrandBlock";

export interface UnlockScreenProps {
  bootstrap: BootstrapResponse;
  client: LocalApiClient;
  onRefresh: () => Promise<void>;
}

export function UnlockScreen({ bootstrap }: UnlockScreenProps) {
  return (
    <main className="screen-placeholder" data-screen="unlock">
      <BrandBlock />
      <h1>Unlock workspace</h1>
      <p>
        {bootstrap.active_profile?.name ?? "This workspace"} is {bootstrap.vault_state.replace("_", " ")} (vault
        state: {bootstrap.vault_state}).
      </p>
    </main>
  );
}
