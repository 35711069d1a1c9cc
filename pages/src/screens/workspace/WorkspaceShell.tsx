// The frame of the unlocked workspace: sidebar, top bar with the workspace switcher, and one page
// at a time. Local mode offers every page; with a cloud profile active only the cloud hand-off.
import { ChevronsUpDown, Cloud, Menu, Settings, X } from "../../components/icons";
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import type { LocalApiClient } from "../../api/client";
import type { BootstrapResponse, Runtime } from "../../api/types";
import { BrandBlock } from "../../components/BrandBlock";
import { errorText } from "../../components/errorText";
import { land } from "../../components/focusKeeper";
import { useDialog } from "../../components/useDialog";
import { AuditScreen } from "../audit/AuditScreen";
import { CloudScreen } from "../cloud/CloudScreen";
import { ElectionDeskScreen } from "../election/ElectionDeskScreen";
import { ImportsScreen } from "../imports/ImportsScreen";
import { OverviewScreen } from "../overview/OverviewScreen";
import { ReportsScreen } from "../reports/ReportsScreen";
import { SettingsScreen } from "../settings/SettingsScreen";
import { VotersScreen } from "../voters/VotersScreen";
import { firstCharacter, primaryNavigation, type PageId } from "./navigation";

export interface WorkspaceShellProps {
  bootstrap: BootstrapResponse;
  runtime: Runtime;
  client: LocalApiClient;
  onRefresh: () => Promise<void>;
}

export function WorkspaceShell({ bootstrap, runtime, client: api, onRefresh }: WorkspaceShellProps) {
  const localProfile = bootstrap.profiles.find((p) => p.kind === "local");
  const cloudProfiles = bootstrap.profiles.filter((p) => p.kind === "cloud");
  const activeProfile = bootstrap.active_profile ?? localProfile;
  const cloudMode = activeProfile?.kind === "cloud";
  const activeCloudId = cloudMode ? activeProfile.id : "";

  const [page, setPage] = useState<PageId>(cloudMode ? "cloud" : "overview");
  const [pageChosenFor, setPageChosenFor] = useState(activeCloudId);
  const [sidebarOpen, setSidebarOpen] = useState(false);
  const [error, setError] = useState("");
  const [switching, setSwitching] = useState(false);
  // On a narrow window the sidebar opens over the page as a dialog.
  const dialog = useDialog<HTMLDivElement>(sidebarOpen, () => setSidebarOpen(false));

  // Entering the workspace (unlocked, set up, restored) puts focus on the page's heading, so the
  // keyboard and a screen reader start from the page rather than from nowhere.
  // The same after every change of page (a sidebar choice included), so the next Tab reaches the
  // page's first control; this runs after a closing narrow sidebar has given focus back to its opener.
  const content = useRef<HTMLElement>(null);
  const [visit, nextVisit] = useReducer((n: number) => n + 1, 0);
  useEffect(() => land(content.current?.querySelector("h1")), [page, visit]);

  // A change of the active cloud profile chooses the page again, so a switch back to the local
  // profile always lands on the overview.
  if (pageChosenFor !== activeCloudId) {
    setPageChosenFor(activeCloudId);
    setPage(activeCloudId ? "cloud" : "overview");
  }

  const navigate = useCallback((next: PageId) => {
    setPage(next);
    nextVisit();
    setSidebarOpen(false);
    setError("");
    window.scrollTo({ top: 0, left: 0, behavior: "instant" });
  }, []);

  const activeId = activeProfile?.id ?? "";
  const switchTo = useCallback(
    async (profileId: string) => {
      if (profileId === "" || profileId === activeId) return;
      setSwitching(true);
      setError("");
      try {
        const profile = await api.activateProfile(profileId);
        await onRefresh();
        navigate(profile.kind === "cloud" ? "cloud" : "overview");
      } catch (failure) {
        setError(errorText(failure, "Workspace could not be activated."));
      } finally {
        setSwitching(false);
      }
    },
    [api, activeId, navigate, onRefresh],
  );

  const lock = useCallback(async () => {
    try {
      await api.lock();
      await onRefresh();
    } catch (failure) {
      setError(errorText(failure, "Workspace could not be locked."));
    }
  }, [api, onRefresh]);

  const organization = activeProfile?.organization ?? "";
  const avatarLetter = organization === "" ? "T" : firstCharacter(organization).toUpperCase();
  const scope = activeProfile?.scope_name || activeProfile?.organization || "Local";

  function pageContent() {
    // In hand-off mode the cloud page gets the active cloud profile; otherwise it shows its offer.
    if (cloudMode || page === "cloud") {
      return (
        <CloudScreen
          api={api}
          profiles={cloudProfiles}
          activeProfile={cloudMode ? activeProfile : undefined}
          localProfile={localProfile}
          onActivate={switchTo}
          onRefresh={onRefresh}
        />
      );
    }
    switch (page) {
      case "overview":
        return <OverviewScreen api={api} profile={localProfile} onNavigate={navigate} />;
      case "voters":
        return <VotersScreen api={api} />;
      case "imports":
        return <ImportsScreen api={api} />;
      case "election":
        return <ElectionDeskScreen api={api} />;
      case "reports":
        return <ReportsScreen api={api} />;
      case "audit":
        return <AuditScreen api={api} />;
      case "settings":
        return (
          <SettingsScreen
            api={api}
            bootstrap={bootstrap}
            profile={localProfile}
            currentVersion={runtime.version}
            onRefresh={onRefresh}
            onLocked={lock}
          />
        );
    }
  }

  return (
    <div className="app-shell">
      <div
        {...dialog}
        className={sidebarOpen ? "app-sidebar is-open" : "app-sidebar"}
        {...(sidebarOpen && { role: "dialog", "aria-modal": true, "aria-label": "Navigation" })}
      >
        <div className="sidebar-brand">
          <BrandBlock />
        </div>
        <nav className="primary-nav" aria-label="Primary navigation">
          <span className="nav-heading">{cloudMode ? "Connected workspace" : "Local workspace"}</span>
          {cloudMode ? (
            <button type="button" className="nav-item is-active" onClick={() => navigate("cloud")}>
              <Cloud size={18} aria-hidden="true" />
              <span>Cloud handoff</span>
            </button>
          ) : (
            primaryNavigation.map(({ id, label, icon: Icon, badge }) => (
              <button
                key={id}
                type="button"
                className={page === id ? "nav-item is-active" : "nav-item"}
                aria-current={page === id ? "page" : undefined}
                onClick={() => navigate(id)}
              >
                <Icon size={18} aria-hidden="true" />
                <span>{label}</span>
                {badge ? <small>{badge}</small> : null}
              </button>
            ))
          )}
        </nav>
        <div className="sidebar-lower">
          {cloudMode ? null : (
            <button
              type="button"
              className={page === "settings" ? "nav-item is-active" : "nav-item"}
              aria-current={page === "settings" ? "page" : undefined}
              onClick={() => navigate("settings")}
            >
              <Settings size={18} aria-hidden="true" />
              <span>Settings</span>
            </button>
          )}
          <div className="local-status">
            <span className="status-dot" aria-hidden="true" />
            <span>
              <strong>{cloudMode ? "Verified cloud profile" : "Encrypted and local"}</strong>
              <small>{cloudMode ? "Browser handoff only" : `Service v${runtime.version}`}</small>
            </span>
          </div>
        </div>
      </div>
      {sidebarOpen ? (
        <button
          type="button"
          className="sidebar-scrim"
          aria-label="Close navigation"
          onClick={() => setSidebarOpen(false)}
        />
      ) : null}
      <div className="app-frame">
        <header className="app-topbar">
          <button
            type="button"
            className="icon-button menu-button"
            aria-label="Open navigation"
            onClick={() => setSidebarOpen(true)}
          >
            <Menu size={20} aria-hidden="true" />
          </button>
          <span className={cloudMode ? "workspace-kind workspace-kind--cloud" : "workspace-kind"}>
            <span aria-hidden="true" />
            {cloudMode ? "Cloud" : "Local"}
          </span>
          <div className="workspace-switcher-wrap">
            <label htmlFor="active-workspace">Active workspace</label>
            <span className="workspace-select-shell">
              <select
                id="active-workspace"
                value={activeId}
                disabled={switching}
                onChange={(event) => void switchTo(event.target.value)}
              >
                {bootstrap.profiles.map((profile) => (
                  <option key={profile.id} value={profile.id}>
                    {profile.name}
                  </option>
                ))}
              </select>
              <ChevronsUpDown size={14} aria-hidden="true" />
            </span>
          </div>
          <div className="topbar-actions">
            <span className="topbar-scope">{scope}</span>
            <button
              type="button"
              className="avatar-button"
              aria-label={cloudMode ? "Cloud workspace" : "Workspace settings"}
              onClick={() => navigate(cloudMode ? "cloud" : "settings")}
            >
              {avatarLetter}
            </button>
          </div>
        </header>
        <main ref={content} className="app-content" data-screen="workspace" data-page={cloudMode ? "cloud" : page}>
          {error ? (
            <div className="notice notice--error" role="alert">
              <span>{error}</span>
              <button type="button" className="app-notice-close" aria-label="Dismiss" onClick={() => setError("")}>
                <X size={16} aria-hidden="true" />
              </button>
            </div>
          ) : null}
          {pageContent()}
        </main>
      </div>
    </div>
  );
}
