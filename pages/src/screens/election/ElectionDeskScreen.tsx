// Stand-in until this page is built: a plain panel naming the page.
import type { LocalApiClient } from "../../api/client";

export interface ElectionDeskScreenProps {
  api: LocalApiClient;
}

export function ElectionDeskScreen(_props: ElectionDeskScreenProps) {
  return (
    <section className="screen-placeholder" data-page="election">
      <h1>Election desk</h1>
      <p>This page is not available yet.</p>
    </section>
  );
}
