import type { LocalApiClient } from "../../api/client";

export interface VotersScreenProps {
  api: LocalApiClient;
}

export function VotersScreen(_props: VotersScreenProps) {
  return (
    <section className="screen-placeholder" data-page="voters">
      <h1>Master list</h1>
    </section>
  );
}
