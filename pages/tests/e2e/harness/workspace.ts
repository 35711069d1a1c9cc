// Reaching a page of the workspace frame the way a clerk does: through its sidebar entry.
import type { OpenPages } from "./fixtures";

export const PAGE_LABELS = {
  overview: "Overview",
  voters: "Voters",
  imports: "Imports",
  election: "Election",
  reports: "Reports",
  audit: "Audit",
  cloud: "Tovana Cloud",
  settings: "Settings",
} as const;

export type WorkspacePage = keyof typeof PAGE_LABELS;

/** The sidebar entry of a page, found by its visible label. */
export function navEntry(app: OpenPages, page: WorkspacePage) {
  return app.page.locator(".app-sidebar").getByRole("button", { name: PAGE_LABELS[page] });
}

/**
 * Waits for the workspace frame, then opens a page from the sidebar (through the menu button
 * on narrow windows). The workspace must be set up and unlocked before the pages are opened.
 */
export async function openWorkspace(app: OpenPages, page: WorkspacePage = "overview"): Promise<void> {
  await app.page.locator(".app-shell").waitFor();
  const menu = app.page.getByRole("button", { name: "Open navigation" });
  if (await menu.isVisible()) {
    await menu.click();
    await app.page.locator(".app-sidebar.is-open").waitFor();
  }
  await navEntry(app, page).click();
  await app.page.locator(".nav-item.is-active", { hasText: PAGE_LABELS[page] }).waitFor({ state: "attached" });
}
