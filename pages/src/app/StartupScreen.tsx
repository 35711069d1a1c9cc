import { BrandBlock } from "../components/BrandBlock";

export function StartupScreen() {
  return (
    <main className="startup-screen" aria-busy="true">
      <div className="startup-mark">
        <BrandBlock compact />
        <span className="startup-orbit" aria-hidden="true" />
      </div>
      <h1>Opening your private workspace</h1>
      <p>Starting the local database and verifying the desktop service.</p>
      <div className="startup-meter" role="progressbar" aria-label="Starting Tovana Desktop">
        <span />
      </div>
    </main>
  );
}
