// Stand-in until this page is built: a plain panel naming the page.
import type { LocalApiClient } from "../../api/client";

export interface ImportsScreenProps {
  api: LocalApiClient;
}

export function ImportsScreen(_props: ImportsScreenProps) {
  return (
    <section className="screen-placeholder" data-page="imports">
      <h1>Imports</h1>
      <p>This page is not available yet.</p>
    </section>
  );
}
