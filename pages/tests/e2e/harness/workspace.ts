// Reaching a page of the workspace frame the way a clerk does: through its sidebar entry; what of
// the frame stands over the focused element.
import type { Page } from "playwright-core";
import { expect } from "vitest";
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

/** Waits until the sidebar of a narrow window has slid out (a wide window's sidebar never moves). */
export async function narrowSidebarClosed(page: Page): Promise<void> {
  await expect
    .poll(() =>
      page.locator(".app-sidebar").evaluate((bar) => {
        const style = getComputedStyle(bar);
        return style.position !== "fixed" || style.visibility === "hidden";
      }),
    )
    .toBe(true);
}

/** The sticky or fixed part of the frame that covers some of the focused element, as text; "" if none. */
export function coveringPart(page: Page): Promise<string> {
  return page.evaluate(() => {
    const at = document.activeElement!;
    // a modal dialog lies above the frame
    if (at.closest("[aria-modal=true]")) return "";
    const box = at.getBoundingClientRect();
    for (const part of document.querySelectorAll<HTMLElement>(".app-shell *")) {
      const style = getComputedStyle(part);
      if (!/sticky|fixed/.test(style.position) || style.visibility === "hidden" || part.contains(at)) continue;
      const over = part.getBoundingClientRect();
      if (over.left < box.right && box.left < over.right && over.top < box.bottom && box.top < over.bottom) {
        return `${part.className} over ${at.tagName.toLowerCase()} "${(at.getAttribute("aria-label") ?? at.textContent ?? "").trim().slice(0, 30)}"`;
      }
    }
    return "";
  });
}

/** The focused element as "<tag> <accessible text>", or "body". */
export const focused = (page: Page) =>
  page.evaluate(() => {
    const at = document.activeElement as HTMLInputElement | null;
    if (!at || at === document.body) return "body";
    const label = at.getAttribute("aria-label") ?? (at.labels?.[0]?.textContent || at.textContent);
    return `${at.tagName.toLowerCase()} ${label?.trim()}`;
  });
