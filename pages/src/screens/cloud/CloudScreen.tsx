// The optional cloud service: an offer with the profiles registered on this computer and a drawer
// to connect one, or, while a cloud profile is active, the hand-off to the default browser.
import {
  ArrowLeft,
  Bot,
  Check,
  CircleCheck,
  Cloud,
  CloudCog,
  ExternalLink,
  Headphones,
  LockKeyhole,
  RadioTower,
  RefreshCcw,
  ShieldCheck,
  Trash2,
  UsersRound,
  type LucideIcon,
} from "../../components/icons";
import { useEffect, useRef, useState, type FormEvent } from "react";
import type { LocalApiClient } from "../../api/client";
import type { CloudProfileRequest, Profile } from "../../api/types";
import { errorText } from "../../components/errorText";
import { Field } from "../../components/Field";
import { SuccessNotice } from "../../components/StatusRegion";
import { useDialog } from "../../components/useDialog";
import { confirmAction, openExternalUrl, queueTelemetryEvent } from "../../desktop";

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

/** Where "Contact Quenmarro" writes to: a build setting, with the maker's address as default. */
const CONTACT_EMAIL: string = import.meta.env.VITE_TOVANA_CONTACT_EMAIL || "cloud@quenmarro.com";
const FEATURE = { feature: "cloud_workspace" };
const NEW = "new";
const EMPTY_FORM: CloudProfileRequest = { name: "", organization: "", cloud_url: "" };

const OFFERS: { icon: LucideIcon; title: string; text: string }[] = [
  { icon: Bot, title: "Managed AI assistant", text: "Authorized questions over reports and operations without bundling an AI key locally." },
  { icon: UsersRound, title: "Connected field teams", text: "Approved computers, tablets, and phones working in the same private instance." },
  { icon: RadioTower, title: "Realtime command center", text: "Live polling-area activity and operational signals across the election team." },
  { icon: CloudCog, title: "Managed offsite recovery", text: "Monitored backups and a recovery plan beyond one computer." },
  { icon: RefreshCcw, title: "Controlled synchronization", text: "An explicit, audited plan between approved local and cloud workspaces." },
  { icon: Headphones, title: "Election-day support", text: "Launch checks, monitoring, and an escalation path when timing matters." },
];

export function CloudScreen({ api, profiles, activeProfile, localProfile, onActivate, onRefresh }: CloudScreenProps) {
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [form, setForm] = useState<CloudProfileRequest>(EMPTY_FORM);
  const [busy, setBusy] = useState("");
  const [error, setError] = useState("");
  const [success, setSuccess] = useState("");
  const dialog = useDialog<HTMLDivElement>(drawerOpen, () => setDrawerOpen(false));
  // Answers that arrive after the page is gone change nothing.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    void queueTelemetryEvent(api, { name: "cloud_offer_viewed", properties: FEATURE });
  }, [api]);

  const cta = (action: string) => void queueTelemetryEvent(api, { name: "cloud_cta_clicked", properties: { ...FEATURE, action } });
  const begin = (marker: string) => {
    setBusy(marker);
    setError("");
    setSuccess("");
  };
  const finish = () => {
    if (mounted.current) setBusy("");
  };

  async function connect(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    begin(NEW);
    try {
      const profile = await api.addCloudProfile(form);
      await onRefresh();
      if (!mounted.current) return;
      setForm(EMPTY_FORM);
      setDrawerOpen(false);
      setSuccess(`${profile.name} was verified and connected. No local records were transferred.`);
    } catch (failure) {
      if (mounted.current) setError(errorText(failure, "Cloud workspace could not be connected."));
    } finally {
      finish();
    }
  }

  async function recheck(profile: Profile): Promise<Profile | undefined> {
    begin(profile.id);
    try {
      let checked: Profile | undefined;
      let failure: unknown;
      try {
        checked = await api.checkCloudProfile(profile.id);
      } catch (caught) {
        failure = caught ?? new Error("");
      }
      // The service records a failed check on the profile too, so the list is read again either way.
      try {
        await onRefresh();
      } catch {
        // the frame keeps its last answer
      }
      if (!mounted.current) return checked;
      if (checked) setSuccess(`${checked.name} is available. No local records were transferred.`);
      else setError(errorText(failure, "Cloud workspace could not be reached."));
      return checked;
    } finally {
      finish();
    }
  }

  async function openWorkspace(profile: Profile) {
    const checked = await recheck(profile);
    if (!checked?.launch_url) return;
    cta("open");
    try {
      await openExternalUrl(checked.launch_url);
    } catch (failure) {
      if (mounted.current) setError(errorText(failure, "Cloud workspace could not be opened."));
    }
  }

  async function remove(profile: Profile) {
    const yes = await confirmAction(`Remove ${profile.name} from this computer? No cloud or local records will be deleted.`);
    if (!yes) return;
    begin(profile.id);
    try {
      await api.removeCloudProfile(profile.id);
      await onRefresh();
      if (mounted.current) setSuccess(`${profile.name} was removed from this computer.`);
    } catch (failure) {
      if (mounted.current) setError(errorText(failure, "Cloud profile could not be removed."));
    } finally {
      finish();
    }
  }

  function contact() {
    cta("contact");
    void openExternalUrl(`mailto:${CONTACT_EMAIL}?subject=Tovana%20Cloud`).catch(() => undefined);
  }

  const notices = (
    <>
      {error !== "" && <div className="notice notice--error" role="alert">{error}</div>}
      <SuccessNotice text={success} />
    </>
  );

  if (activeProfile) {
    const working = busy === activeProfile.id;
    return (
      <div className="cloud-page">
        <header className="page-heading page-heading--cloud">
          <div>
            <p className="eyebrow">Connected Tovana Cloud profile</p>
            <h1>{activeProfile.name}</h1>
            <p>
              This desktop keeps the local vault separate. Open the verified cloud workspace in your browser to sign in
              and work with the connected team.
            </p>
          </div>
          <span className={activeProfile.connection_ok ? "cloud-health" : "cloud-health is-danger"}>
            <i aria-hidden="true" />
            {activeProfile.connection_ok ? "Verified" : "Recheck required"}
          </span>
        </header>
        {notices}
        <div className="cloud-handoff">
          <section className="cloud-handoff-main">
            <span className="cloud-icon" aria-hidden="true">
              <Cloud size={22} />
            </span>
            <h2>Continue in Tovana Cloud</h2>
            <p>
              Cloud credentials and browser sessions stay in your default browser. Tovana Desktop does not collect or
              store them and does not synchronize this computer's voter database.
            </p>
            <div className="cloud-address">
              <LockKeyhole size={16} aria-hidden="true" />
              <span>{activeProfile.cloud_url}</span>
            </div>
            <div className="cloud-handoff-actions">
              <button type="button" className="button button--primary" disabled={working} onClick={() => void openWorkspace(activeProfile)}>
                <ExternalLink size={17} aria-hidden="true" />
                {working ? "Checking..." : "Open Cloud workspace"}
              </button>
              <button type="button" className="button button--secondary" disabled={working} onClick={() => void recheck(activeProfile)}>
                <RefreshCcw size={17} aria-hidden="true" />
                Recheck
              </button>
              {localProfile && (
                <button type="button" className="text-link" onClick={() => void onActivate(localProfile.id)}>
                  <ArrowLeft size={15} aria-hidden="true" />
                  Return to Local
                </button>
              )}
              <button type="button" className="text-link text-link--danger" disabled={working} onClick={() => void remove(activeProfile)}>
                <Trash2 size={15} aria-hidden="true" />
                Remove profile
              </button>
            </div>
          </section>
          <aside className="cloud-boundary-list">
            <h2>What remains separate</h2>
            <BoundaryRow icon={ShieldCheck} title="Encrypted local vault" text="Local voters, reports, elections, and audit history stay on this computer." />
            <BoundaryRow icon={ExternalLink} title="Cloud authentication" text="Passwords, workspace keys, cookies, and sessions remain in your browser." />
            <BoundaryRow icon={CircleCheck} title="Deliberate switching" text="Return to Local before using local election operations." />
          </aside>
        </div>
      </div>
    );
  }

  const field = (key: keyof CloudProfileRequest) => ({
    value: form[key],
    onChange: (e: { target: { value: string } }) => setForm((f) => ({ ...f, [key]: e.target.value })),
  });
  const verifying = busy === NEW;

  return (
    <div className="cloud-page">
      <header className="page-heading page-heading--cloud">
        <div>
          <p className="eyebrow">Optional managed service</p>
          <h1>Extend Tovana beyond this computer</h1>
          <p>
            The free local workspace remains yours. Register an existing private instance without copying local records
            or storing cloud credentials.
          </p>
        </div>
        <div className="heading-actions">
          <button
            type="button"
            className="button button--primary"
            onClick={() => {
              cta("connect");
              setDrawerOpen(true);
            }}
          >
            <Cloud size={17} aria-hidden="true" />
            Connect existing
          </button>
          <button type="button" className="button button--secondary" onClick={contact}>
            <Headphones size={17} aria-hidden="true" />
            Contact Quenmarro
          </button>
        </div>
      </header>
      {notices}
      {profiles.length > 0 && (
        <section className="connected-clouds">
          <header>
            <h2>Connected profiles</h2>
            <small>No local records are synchronized.</small>
          </header>
          {profiles.map((profile) => {
            const working = busy === profile.id;
            return (
              <div className="cloud-profile" key={profile.id}>
                <span className="cloud-icon" aria-hidden="true">
                  <Cloud size={18} />
                </span>
                <div className="cloud-profile-text">
                  <strong>{profile.name}</strong>
                  <small>
                    {profile.cloud_url} · {profile.connection_ok ? "verified" : "recheck required"}
                  </small>
                </div>
                <div className="cloud-profile-actions">
                  <button type="button" className="button button--primary button--small" disabled={working} onClick={() => void onActivate(profile.id)}>
                    Use
                  </button>
                  <button
                    type="button"
                    className="icon-button"
                    title="Recheck cloud profile"
                    aria-label={`Recheck ${profile.name}`}
                    disabled={working}
                    onClick={() => void recheck(profile)}
                  >
                    <RefreshCcw size={16} aria-hidden="true" />
                  </button>
                  <button
                    type="button"
                    className="icon-button"
                    title="Remove cloud profile"
                    aria-label={`Remove ${profile.name}`}
                    disabled={working}
                    onClick={() => void remove(profile)}
                  >
                    <Trash2 size={16} aria-hidden="true" />
                  </button>
                </div>
              </div>
            );
          })}
        </section>
      )}
      <div className="capability-grid">
        {OFFERS.map(({ icon: Icon, title, text }) => (
          <article className="capability-card" key={title}>
            <div className="capability-top">
              <span className="capability-icon" aria-hidden="true">
                <Icon size={20} />
              </span>
              <span className="capability-tag">TOVANA CLOUD</span>
            </div>
            <h2>{title}</h2>
            <p>{text}</p>
            <p className="capability-outcome">
              <Check size={14} aria-hidden="true" />
              Private instance scoped to your operation.
            </p>
          </article>
        ))}
      </div>
      {drawerOpen && (
        <div className="drawer-layer">
          <button type="button" className="drawer-scrim" aria-label="Close" onClick={() => setDrawerOpen(false)} />
          <div {...dialog} className="connect-drawer" role="dialog" aria-modal="true" aria-labelledby="connect-drawer-title">
            <p className="eyebrow">Separate workspace</p>
            <h2 id="connect-drawer-title">Connect Tovana Cloud</h2>
            <div className="drawer-boundary">
              <LockKeyhole size={17} aria-hidden="true" />
              <p>
                <strong>Credentials stay in your browser.</strong> This step verifies only the public Tovana instance
                address. It does not copy local records.
              </p>
            </div>
            {error !== "" && <div className="notice notice--error">{error}</div>}
            <form className="connect-form" onSubmit={(e) => void connect(e)}>
              <Field label="Workspace name">{(id) => <input id={id} required autoComplete="off" {...field("name")} />}</Field>
              <Field label="Organization">{(id) => <input id={id} required autoComplete="off" {...field("organization")} />}</Field>
              <Field label="HTTPS address">
                {(id) => (
                  <input id={id} required type="url" autoComplete="off" placeholder="https://operations.example.org" {...field("cloud_url")} />
                )}
              </Field>
              <div className="drawer-actions">
                <button type="button" className="button button--secondary" onClick={() => setDrawerOpen(false)}>
                  Cancel
                </button>
                <button type="submit" className="button button--primary" disabled={verifying}>
                  {verifying ? "Verifying..." : "Verify and connect"}
                </button>
              </div>
            </form>
          </div>
        </div>
      )}
    </div>
  );
}

function BoundaryRow({ icon: Icon, title, text }: { icon: LucideIcon; title: string; text: string }) {
  return (
    <div className="cloud-boundary-row">
      <Icon size={18} aria-hidden="true" />
      <div>
        <strong>{title}</strong>
        <small>{text}</small>
      </div>
    </div>
  );
}
