// Stand-in until this page is built: a plain panel naming the page.
import type { LocalApiClient } from "../../api/client";

export interface ReportsScreenProps {
  api: LocalApiClient;
}

export function ReportsScreen(_props: ReportsScreenProps) {
  return (
    <section className="screen-placeholder" data-page="reports">
      <h1>Reports</h1>
      <p>This page is not available yet.</p>
    </section>
  );
}
