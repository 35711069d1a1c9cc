import { RefreshCw, TriangleAlert } from "../components/icons";
import { BrandBlock } from "../components/BrandBlock";

export interface StartupError {
  message: string;
  code: string;
}

export function StartupErrorScreen({
  error,
  restarting,
  onRestart,
}: {
  error: StartupError;
  restarting: boolean;
  onRestart: () => void;
}) {
  return (
    <main className="startup-screen">
      <BrandBlock />
      <div className="startup-error-icon" aria-hidden="true">
        <TriangleAlert size={25} />
      </div>
      <h1>Tovana could not open its local workspace</h1>
      <p>{error.message}</p>
      <code className="startup-support-code">Support code: {error.code}</code>
      <button type="button" className="button button--primary" onClick={onRestart} disabled={restarting}>
        <RefreshCw size={17} aria-hidden="true" />
        {restarting ? "Restarting..." : "Restart Tovana"}
      </button>
    </main>
  );
}
