// Stand-in until this page is built: a plain panel naming the page.
import type { LocalApiClient } from "../../api/client";

export interface AuditScreenProps {
  api: LocalApiClient;
}

export function AuditScreen(_props: AuditScreenProps) {
  return (
    <section className="screen-placeholder" data-page="audit">
      <h1>Audit</h1>
      <p>This page is not available yet.</p>
    </section>
  );
}
