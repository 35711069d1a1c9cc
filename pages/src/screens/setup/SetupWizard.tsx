// Placeholder until the first-run set-up wizard is built: names the screen and its state.
import type { SetupRequest } from "../../api/types";
import { BrandBlock } from "../../components/BrandBlock";

export interface SetupWizardProps {
  onComplete: (request: SetupRequest) => Promise<void>;
}

export function SetupWizard(_props: SetupWizardProps) {
  return (
    <main className="screen-placeholder" data-screen="setup">
      <BrandBlock />
      <h1>First-run set-up</h1>
      <p>This workspace has not been set up yet.</p>
    </main>
  );
}
