// Stand-in until this page is built: a plain panel naming the page.
import type { LocalApiClient } from "../../api/client";
import type { Profile } from "../../api/types";

export interface CloudScreenProps {
  api: LocalApiClient;
  /** The cloud profiles, in the bootstrap order. */
  profiles: Profile[];
  /** Set in hand-off mode only: the active cloud profile. */
  activeProfile?: Profile;
  localProfile?: Profile;
  /** Makes a profile active (the frame's switch). */
  onActivate: (profileId: string) => Promise<void>;
  onRefresh: () => Promise<void>;
}

export function CloudScreen(_props: CloudScreenProps) {
  return (
    <section className="screen-placeholder" data-page="cloud">
      <h1>Tovana Cloud</h1>
      <p>This page is not available yet.</p>
    </section>
  );
}
