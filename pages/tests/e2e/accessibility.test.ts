// Every screen checked by axe-core at four widths, and the keyboard focus drawn on each stop.
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { join } from "node:path";
import type { Page } from "playwright-core";
import type { Election } from "../../src/api/types";
import {
  call,
  coveringPart,
  expect,
  lockWorkspace,
  narrowSidebarClosed,
  openWorkspace,
  PAGE_LABELS,
  seedVoters,
  setupWorkspace,
  test,
  type LocalService,
  type OpenPages,
  type WorkspacePage,
} from "./harness";
import { VOTER_HEADER, voterRows, writeWorkbook } from "./workbooks";

const axeSource = readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const WIDTHS = [1280, 680] as const;
// axe also at the sizes the desktop program's window is used at most (1024) and allows at least (760)
const AXE_WIDTHS = [1280, 1024, 760, 680] as const;

/** The serious and critical findings on the page as it is now, one line per rule and element. */
async function axeFindings(page: Page, screen: string): Promise<string[]> {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(await axeSource);
  const violations = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(o: object): Promise<{ violations: AxeViolation[] }> } }).axe;
    const result = await axe.run({ resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")}`));
  });
  return violations.map((v) => `${screen}: ${v}`);
}

/**
 * Every visible text field and select whose accessible name is not its label's text alone, or
 * whose label is wrapped around it (an engine that names a field from a wrapping label adds the
 * field's value to the name: "Password •••••••••").
 */
async function misnamedFields(page: Page, screen: string): Promise<string[]> {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
  const { nodeIds } = await cdp.send("DOM.querySelectorAll", {
    nodeId: root.nodeId,
    selector: "input:not([type=hidden],[type=file],[type=radio],[type=checkbox]), select, textarea",
  });
  const wrong: string[] = [];
  for (const nodeId of nodeIds) {
    const { object } = await cdp.send("DOM.resolveNode", { nodeId });
    const { result } = await cdp.send("Runtime.callFunctionOn", {
      objectId: object.objectId!,
      returnByValue: true,
      functionDeclaration: String(function (this: HTMLInputElement) {
        if (!this.checkVisibility()) return null;
        const by = this.getAttribute("aria-labelledby");
        if (by) return by.split(" ").map((id) => document.getElementById(id)?.textContent ?? "").join(" ");
        const named = this.getAttribute("aria-label");
        if (named !== null) return named;
        const label = this.labels?.[0];
        return label?.contains(this) ? "a label wrapped around it" : (label?.textContent ?? "");
      }),
    });
    const label = result.value as string | null;
    if (label === null) continue;
    const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
    const name = String(nodes[0]?.name?.value ?? "");
    // (a label drawn in capitals is named in capitals)
    if (name.toLowerCase() !== label.replace(/\s+/g, " ").trim().toLowerCase()) wrong.push(`${screen}: "${name}" named by ${label}`);
  }
  await cdp.detach();
  return wrong;
}

interface AxeViolation {
  id: string;
  impact: string | null;
  nodes: { target: string[] }[];
}

async function seed(service: LocalService) {
  await setupWorkspace(service);
  // enough voters for a full page of the list, taller than the window
  const voters = await seedVoters(service, [
    { lastName: "Mensah", firstName: "Akosua", pa: "PA 1" },
    { lastName: "Owusu", firstName: "Ama", pa: "PA 2" },
    ...Array.from({ length: 24 }, (_, i) => ({ lastName: "Tetteh", firstName: `Kwame ${i + 1}`, pa: "PA 3" })),
  ]);
  const election = await call<Election>(service, "POST", "/v1/desktop/elections", { name: "Council 2026", election_date: "2026-09-01" });
  await call(service, "PUT", `/v1/desktop/elections/${election.id}/status`, { status: "active" });
  await call(service, "POST", `/v1/desktop/elections/${election.id}/voters/${voters[0]!.id}/mark`);
}

/** Makes the page's next voter search fail without an answer. */
const failNextSearch = (page: Page) => page.route((url) => url.pathname === "/v1/desktop/voters", (route) => route.abort("connectionrefused"), { times: 1 });

/** Opens each workspace page (and the states worth a look inside it); calls `check` on each. */
async function walkWorkspace(app: OpenPages, tempDir: string, check: (screen: string) => Promise<void>) {
  const { page } = app;
  const pages = Object.keys(PAGE_LABELS) as WorkspacePage[];
  for (const name of pages) {
    await openWorkspace(app, name);
    if (name === "voters") {
      await page.locator(".data-table tbody tr", { hasText: "Mensah" }).waitFor();
      await check(name);
      await page.getByRole("button", { name: "Review Akosua Mensah" }).click();
      await page.locator(".record-drawer").waitFor();
      await check("voter editor");
      await page.getByRole("button", { name: "Cancel" }).click();
      await failNextSearch(page);
      await page.getByLabel("Search voters").fill("Owusu");
      await page.locator(".voters-page > .notice--error button").waitFor();
      await check("voters search failed");
      continue;
    }
    if (name === "imports") {
      const file = join(tempDir, "voters.xlsx");
      await writeWorkbook(file, [VOTER_HEADER, ...voterRows(2), ["", "2024-03-01", "PA 1", "Nobody", "", ""]]);
      await page.setInputFiles("#import-file", file);
      await page.getByRole("button", { name: "Process workbook" }).click();
      await expect.poll(() => page.locator(".job-result .status-chip").textContent()).toMatch(/Completed/);
      await page.locator(".history-row").first().waitFor();
    }
    if (name === "election") {
      await page.getByLabel("Registration number or voter name").fill("Mensah");
      await page.locator(".clerk-results article").first().waitFor();
      await check(name);
      await failNextSearch(page);
      await page.getByLabel("Registration number or voter name").fill("Owusu");
      await page.locator(".clerk-results .notice--error button").waitFor();
      await check("election search failed");
      continue;
    }
    if (name === "reports") await page.locator(".report-bar").first().waitFor();
    if (name === "audit") await page.locator(".audit-entry").first().waitFor();
    await check(name);
  }
}

test.for(AXE_WIDTHS)("axe finds nothing serious on any screen at %i px", { timeout: 120_000 }, async (width, { service, tempDir, openPages }) => {
  const findings: string[] = [];
  const opened = async (options: Parameters<typeof openPages>[0] = {}) => openPages({ width, ...options });

  const failed = await opened({ snapshots: [{ status: "failed", error: "Tovana could not reserve a private local connection.", error_code: "LOCAL_PORT_UNAVAILABLE" }] });
  await failed.page.locator(".startup-support-code").waitFor();
  findings.push(...(await axeFindings(failed.page, "error screen")));

  const setup = await opened();
  const primary = setup.page.locator(".setup-actions .button--primary");
  const steps: [string, () => Promise<void>][] = [
    ["Welcome", async () => {}],
    ["Workspace", async () => {
      await setup.page.getByLabel("Organization").fill("Northfield Electoral Office");
      await setup.page.getByLabel("Workspace name").fill("Northfield Register");
      await setup.page.getByLabel("Division name").fill("Northfield");
    }],
    ["Administrator", async () => {
      await setup.page.getByLabel("Full name").fill("Ada Clerk");
      await setup.page.getByLabel("Email address").fill("clerk@example.org");
      await setup.page.getByLabel(/^Password/).fill("Correct-horse-42");
      await setup.page.getByLabel("Confirm password").fill("Correct-horse-42");
    }],
    ["Privacy", async () => {}],
    ["Review", async () => {}],
  ];
  for (const [i, [step, fill]] of steps.entries()) {
    if (i > 0) await primary.click();
    await expect.poll(() => setup.page.locator(".setup-progress-header strong").textContent()).toBe(step);
    await fill();
    findings.push(...(await axeFindings(setup.page, `set-up ${step}`)), ...(await misnamedFields(setup.page, `set-up ${step}`)));
  }
  await setup.context.close();

  await seed(service);
  await lockWorkspace(service);
  const app = await opened();
  await app.page.locator(".unlock-form").waitFor();
  findings.push(...(await axeFindings(app.page, "unlock")), ...(await misnamedFields(app.page, "unlock")));
  await app.page.getByLabel("Administrator email").fill("clerk@example.org");
  await app.page.getByLabel("Password").fill("correct horse battery");
  await app.page.locator(".unlock-submit").click();
  await walkWorkspace(app, tempDir, async (screen) => {
    findings.push(...(await axeFindings(app.page, screen)), ...(await misnamedFields(app.page, screen)));
  });
  expect(findings).toEqual([]);
});

test("the fields of the forms the walk does not open are named by their labels alone", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const app = await openPages({ dialogs: { open: ["ward.tovana-backup"] } });
  const { page } = app;
  const findings: string[] = [];
  await openWorkspace(app, "election");
  await page.getByLabel("Election name").waitFor();
  findings.push(...(await misnamedFields(page, "first election")));
  await openWorkspace(app, "cloud");
  await page.getByRole("button", { name: "Connect existing" }).click();
  await page.getByRole("dialog").waitFor();
  findings.push(...(await misnamedFields(page, "cloud drawer")));
  await page.keyboard.press("Escape");
  await openWorkspace(app, "settings");
  await page.locator(".restore-select").click();
  await page.getByLabel("Backup administrator password").waitFor();
  findings.push(...(await misnamedFields(page, "restore")));
  expect(findings).toEqual([]);
});

/** Where the focus ring of the focused element is drawn, and how it stands out. */
async function focusRing(page: Page) {
  return page.evaluate(() => {
    const rgb = (text: string) => (text.match(/[\d.]+/g) ?? []).map(Number);
    const luminance = ([r, g, b]: number[]) => {
      const lin = (c: number) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r!) + 0.7152 * lin(g!) + 0.0722 * lin(b!);
    };
    const contrast = (a: number[], b: number[]) => {
      const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
      return (x! + 0.05) / (y! + 0.05);
    };
    const focused = document.activeElement as HTMLElement;
    // A bare input inside a framed control draws its ring on the frame.
    let holder: HTMLElement = focused;
    if (getComputedStyle(holder).outlineStyle === "none" && focused.parentElement) holder = focused.parentElement;
    const style = getComputedStyle(holder);
    let behind = holder.parentElement;
    while (behind && rgb(getComputedStyle(behind).backgroundColor)[3] === 0) behind = behind.parentElement;
    const background = behind ? rgb(getComputedStyle(behind).backgroundColor) : [255, 255, 255];
    const color = rgb(style.outlineColor);
    const label = `${focused.tagName.toLowerCase()}.${focused.className} "${(focused.getAttribute("aria-label") ?? focused.textContent ?? "").trim().slice(0, 30)}"`;
    return {
      label,
      drawn: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2 && (color[3] ?? 1) === 1,
      contrast: Math.round(contrast(color, background) * 100) / 100,
    };
  });
}

test.for(WIDTHS)("every keyboard stop of the workspace pages draws an opaque ring of at least 3:1, below the top bar, at %i px", { timeout: 120_000 }, async (width, { service, tempDir, openPages }) => {
  await seed(service);
  const app = await openPages({ width });
  const { page } = app;
  const weak: string[] = [];
  let stops = 0;
  await walkWorkspace(app, tempDir, async (screen) => {
    await narrowSidebarClosed(page);
    // From the top of the page through its stops until focus leaves it or comes round again.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const seen = new Set<string>();
    for (let i = 0; i < 80; i++) {
      await page.keyboard.press("Tab");
      const key = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return "";
        const path: number[] = [];
        for (let n: Element | null = el; n?.parentElement; n = n.parentElement) path.push([...n.parentElement.children].indexOf(n));
        return path.join(".");
      });
      if (!key || seen.has(key)) break;
      seen.add(key);
      const ring = await focusRing(page);
      stops++;
      if (!ring.drawn || ring.contrast < 3) weak.push(`${screen}: ${ring.label} drawn=${ring.drawn} ${ring.contrast}:1`);
      const over = await coveringPart(page);
      if (over) weak.push(`${screen}: ${over}`);
    }
  });
  if (width === 1280) {
    await openWorkspace(app, "reports");
    // the selected card, reached by the keyboard
    await page.getByRole("button", { name: "Export result" }).focus();
    await page.keyboard.press("Tab");
    await app.screenshot("focus-selected-card");
  }
  expect(stops).toBeGreaterThan(40);
  expect(weak).toEqual([]);
});
