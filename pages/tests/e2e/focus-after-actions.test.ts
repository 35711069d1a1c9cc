// Where focus lands after an action that replaces, removes or disables the control used: on a
// shown control or the outcome, with its ring, never on the body; outcomes beside the action.
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import type { Election } from "../../src/api/types";
import { ADMIN, announcements, call, expect, openWorkspace, paths, seedVoters, setupWorkspace, test } from "./harness";
import { VOTER_HEADER, voterRows, writeWorkbook } from "./workbooks";

/** The focused element as "<tag> <text>", "body" when none, with whether it is shown and ringed. */
const landing = (page: Page) =>
  page.evaluate(() => {
    const at = document.activeElement as HTMLElement | null;
    if (!at || at === document.body) return "body";
    const style = getComputedStyle(at);
    const shown = at.getClientRects().length > 0 && style.visibility !== "hidden" && !(at as HTMLButtonElement).disabled;
    // a heading that took the focus by script is underlined rather than ringed
    const marked = /^H[12]$/.test(at.tagName) ? parseFloat(style.textDecorationThickness) >= 2 : style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2;
    const ring = at.matches(":focus-visible") && marked;
    const text = (at.getAttribute("aria-label") ?? at.textContent ?? "").trim();
    return `${at.tagName.toLowerCase()} ${text}${shown ? "" : " (not shown)"}${ring ? "" : " (no ring)"}`;
  });

/** Whether the element lies wholly inside the window, below the sticky top bar. */
const inView = (target: Locator) =>
  target.evaluate((element) => {
    const box = element.getBoundingClientRect();
    const bar = document.querySelector(".app-topbar")?.getBoundingClientRect().bottom ?? 0;
    return box.top >= bar - 1 && box.bottom <= window.innerHeight + 1;
  });

const shot760 = (page: Page, name: string) => page.screenshot({ path: join(paths.screenshots, `${name}-760.png`) });

test("focus after creating and activating an election, processing a workbook, an overview card and a dismissed notice", async ({ service, tempDir, openPages }) => {
  await setupWorkspace(service);
  const workbook = join(tempDir, "voters.xlsx");
  await writeWorkbook(workbook, [VOTER_HEADER, ...voterRows(3)]);
  const app = await openPages();
  const { page } = app;
  await openWorkspace(app, "overview");

  await page.getByRole("button", { name: /^Import an Excel list/ }).focus();
  await page.keyboard.press("Enter");
  await expect.poll(() => landing(page)).toBe("h1 Bring in a voter list");

  await page.setInputFiles("#import-file", workbook);
  await page.getByRole("button", { name: "Process workbook" }).focus();
  await page.keyboard.press("Enter");
  await expect.poll(() => landing(page)).toBe("h2 voters.xlsx");
  await expect.poll(() => page.locator(".job-result .status-chip").textContent()).toBe("Completed");
  await app.screenshot("focus-import-result");

  // a control that goes away by its own press (the notice's dismiss button) leaves focus on the heading
  await page.setInputFiles("#import-file", { name: "list.csv", mimeType: "text/csv", buffer: Buffer.from("regnum\nR-1\n") });
  await page.getByRole("button", { name: "Process workbook" }).click();
  await page.locator(".import-page .notice--error").waitFor();
  await page.getByRole("button", { name: "Dismiss" }).focus();
  await page.keyboard.press("Enter");
  await expect.poll(() => landing(page)).toBe("h1 Bring in a voter list");

  await openWorkspace(app, "election");
  const status = page.locator(".election-desk").getByRole("status");
  const said = await announcements(status);
  await page.getByLabel("Election name").fill("2026 Northfield Municipal Election");
  await page.getByLabel("Election name").press("Enter");
  await expect.poll(() => landing(page)).toBe("button Activate election");
  await page.keyboard.press("Enter");
  await expect.poll(() => landing(page)).toBe("h2 2026 Northfield Municipal Election");
  expect(await page.locator(".election-status").textContent()).toBe("active");
  expect(await said()).toEqual(["Election created: 2026 Northfield Municipal Election.", "Election active: 2026 Northfield Municipal Election."]);
  await app.screenshot("focus-election-activated");
  await page.setViewportSize({ width: 760, height: 720 });
  await shot760(page, "focus-election-activated");
  expect(app.errors.filter((e) => !e.includes("status of"))).toEqual([]);
});

test("backup and restore by keyboard: each outcome beside its button and said once; only the action under way reads busy", async ({ service, openPages }) => {
  await setupWorkspace(service);
  await seedVoters(service, [{ lastName: "Mensah" }]);
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  const app = await openPages({
    width: 760,
    height: 720,
    dialogs: { save: ["ward.tovana-backup"], open: ["ward.tovana-backup"], confirm: [true] },
    beforeLoad: async (page) => {
      // the inspection is held until the test has looked at the backup button
      await page.route("**/v1/desktop/restores/inspect", async (route) => {
        await held;
        await route.continue();
      });
    },
  });
  const { page } = app;
  await openWorkspace(app, "settings");
  const region = page.locator(".settings-page").getByRole("status");
  expect(await page.locator(".settings-page [role=status]").count()).toBe(1);
  const said = await announcements(region);

  const backup = page.getByRole("button", { name: "Choose location and back up" });
  await backup.focus();
  await page.keyboard.press("Enter");
  const created = page.locator(".backup-panel").first().locator(".notice--success");
  await expect.poll(() => created.textContent()).toMatch(/^Encrypted backup created .+\.$/);
  await expect.poll(() => landing(page)).toBe("button Choose location and back up");
  expect(await inView(created)).toBe(true);
  await shot760(page, "settings-backup-created");

  await page.locator(".restore-select").focus();
  await page.keyboard.press("Enter");
  await page.getByLabel("Backup administrator password").fill(ADMIN.password);
  await page.keyboard.press("Tab");
  expect(await landing(page)).toBe("button Review and restore");
  await page.keyboard.press("Enter");
  await expect.poll(async () => (await app.commands()).filter((c) => c === "plugin:dialog|open").length).toBe(1);
  await expect.poll(() => page.getByRole("button", { name: "Review and restore" }).isDisabled()).toBe(true);
  expect(await page.locator(".backup-panel .button--primary").textContent()).toBe("Choose location and back up");
  release();

  const restored = page.locator(".backup-panel").nth(1).locator(".notice--success");
  await expect.poll(() => restored.textContent()).toBe("Backup restored and verified.");
  await expect.poll(() => landing(page)).toBe("div Backup restored and verified.");
  expect(await inView(restored)).toBe(true);
  await shot760(page, "settings-restored");
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.screenshot({ path: join(paths.screenshots, "settings-restored-focus-1280.png") });
  // Tab goes on from the outcome to a control, and back
  await page.keyboard.press("Shift+Tab");
  expect(await landing(page)).toBe("button Select a .tovana-backup fileThe current workspace is unchanged until confirmation.");
  expect(await said()).toEqual([expect.stringMatching(/^Encrypted backup created /), "Backup restored and verified."]);
  expect(app.errors.filter((e) => !e.includes("status of"))).toEqual([]);
});

test("the set-up's scope is a radio group: one Tab stop, the arrow keys choose", async ({ openPages }) => {
  const app = await openPages();
  const { page } = app;
  await page.locator(".setup-actions .button--primary").click();
  const group = page.getByRole("radiogroup", { name: "Electoral scope" });
  await page.getByLabel("Workspace name").focus();
  await page.keyboard.press("Tab");
  expect(await landing(page)).toBe("button Division");
  expect(await group.getByRole("radio", { checked: true }).textContent()).toBe("Division");
  for (const [key, want] of [["ArrowRight", "Municipality"], ["ArrowRight", "Division"], ["ArrowLeft", "Municipality"]]) {
    await page.keyboard.press(key);
    expect(await landing(page)).toBe(`button ${want}`);
    expect(await group.getByRole("radio", { checked: true }).textContent()).toBe(want);
  }
  await page.keyboard.press("Tab");
  expect(await landing(page)).toBe("input ");
  expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).labels?.[0].textContent)).toBe("Municipality name");
  // typed ahead, a letter never changes the choice
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.type("d");
  expect(await group.getByRole("radio", { checked: true }).textContent()).toBe("Municipality");
  await app.screenshot("setup-scope-radio");
});

test.for([1280, 760])("at %i px the election select shows its option whole", async (width, { service, openPages }) => {
  await setupWorkspace(service);
  const vote = await call<Election>(service, "POST", "/v1/desktop/elections", { name: "2026 Northfield Municipal Election", election_date: "2026-05-01" });
  await call(service, "PUT", `/v1/desktop/elections/${vote.id}/status`, { status: "active" });
  const app = await openPages({ width });
  const { page } = app;
  await openWorkspace(app, "election");
  const select = page.locator(".election-select select");
  await select.waitFor();
  const [has, needs] = await select.evaluate((shown) => {
    const probe = shown.cloneNode(true) as HTMLSelectElement;
    probe.style.cssText = "width: auto; min-width: 0; max-width: none; position: absolute; visibility: hidden";
    shown.parentElement!.append(probe);
    const sizes = [shown.getBoundingClientRect().width, probe.getBoundingClientRect().width];
    probe.remove();
    return sizes;
  });
  expect(has).toBeGreaterThanOrEqual(needs - 0.5);
  await page.screenshot({ path: join(paths.screenshots, `election-select-${width}.png`) });
});
