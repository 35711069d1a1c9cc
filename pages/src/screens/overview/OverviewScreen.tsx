import type { LocalApiClient } from "../../api/client";
import type { Profile } from "../../api/types";
import type { PageId } from "../workspace/navigation";

export interface OverviewScreenProps {
  api: LocalApiClient;
  /** The local profile. */
  profile?: Profile;
  onNavigate: (page: PageId) => void;
}

export function OverviewScreen({ profile }: OverviewScreenProps) {
  return (
    <section className="screen-placeholder" data-page="overview">
      <h1>{profile?.name || "Tovana workspace"}</h1>
    </section>
  );
}
