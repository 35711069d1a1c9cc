// The keyboard paths a clerk takes all day: into a page from the sidebar, through the voter list's
// pages, back from the editor; and the names a screen reader gives the filters.
import type { Page } from "playwright-core";
import type { Election } from "../../src/api/types";
import { call, expect, focused, navEntry, openWorkspace, PAGE_LABELS, seedVoters, setupWorkspace, test, type WorkspacePage } from "./harness";

/** The first control of the page area that Tab stops at, as `focused` names it. */
const firstControl = (page: Page) =>
  page.evaluate(() => {
    const stops = document.querySelectorAll<HTMLElement>(
      ".app-content :is(button, input, select, textarea, a[href], [tabindex='0']):not(:disabled):not([tabindex='-1'])",
    );
    const at = [...stops].find((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden") as HTMLInputElement | undefined;
    if (!at) return "none";
    const label = at.getAttribute("aria-label") ?? (at.labels?.[0]?.textContent || at.textContent);
    return `${at.tagName.toLowerCase()} ${label?.trim()}`;
  });

test("from every sidebar choice one Tab reaches the page's first control; the desk opens in its search; headings are marked, not boxed", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const vote = await call<Election>(service, "POST", "/v1/desktop/elections", { name: "Spring vote", election_date: "2026-05-01" });
  await call(service, "PUT", `/v1/desktop/elections/${vote.id}/status`, { status: "active" });
  const app = await openPages();
  const { page } = app;
  await openWorkspace(app, "overview");
  const missed: string[] = [];
  for (const name of Object.keys(PAGE_LABELS) as WorkspacePage[]) {
    await navEntry(app, name).focus();
    await page.keyboard.press("Enter");
    if (name === "election") {
      await expect.poll(() => focused(page)).toBe("input Registration number or voter name");
      continue;
    }
    await expect.poll(() => focused(page)).toMatch(/^h1 /);
    const ring = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement!);
      return `${style.outlineStyle} ${style.textDecorationLine} ${style.textDecorationThickness}`;
    });
    if (ring !== "none underline 3px") missed.push(`${name}: heading drawn as ${ring}`);
    // A control that a page's own read enables (a report's export) may become the first stop
    // between the key and the look: the first control when the key was pressed counts too.
    const firstBefore = await firstControl(page);
    await page.keyboard.press("Tab");
    const [at, first] = [await focused(page), await firstControl(page)];
    if (at !== first && at !== firstBefore) missed.push(`${name}: Tab reached ${at}, not ${first}`);
  }
  // a narrow window's sidebar, a dialog, leaves the focus in the page it opened too
  await page.setViewportSize({ width: 760, height: 600 });
  await page.getByRole("button", { name: "Open navigation" }).click();
  await navEntry(app, "voters").focus();
  await page.keyboard.press("Enter");
  await expect.poll(() => focused(page)).toBe("h1 Master list");
  expect(missed).toEqual([]);
  expect(app.errors).toEqual([]);
});

test("the voter list by keyboard at 1024×700: a page turn lands on the new rows; a save with Enter returns to the row; a refused number is in view beside its field", async ({ service, openPages }) => {
  await setupWorkspace(service);
  await seedVoters(service, Array.from({ length: 27 }, (_, i) => ({ lastName: "Mensah", firstName: `Kofi ${String(i + 1).padStart(2, "0")}` })));
  const app = await openPages({ width: 1024, height: 700 });
  const { page } = app;
  await openWorkspace(app, "voters");
  await page.locator(".data-table tbody tr").nth(24).waitFor();
  const inView = (selector: string) =>
    page.evaluate((selector) => {
      const box = document.querySelector(selector)!.getBoundingClientRect();
      const bar = document.querySelector(".app-topbar")!.getBoundingClientRect().bottom;
      return box.top >= bar - 1 && box.top < innerHeight - 40;
    }, selector);

  await page.getByRole("button", { name: "Next page" }).focus();
  await page.keyboard.press("Enter");
  await expect.poll(() => focused(page)).toBe("div Voter table");
  expect(await page.locator(".pagination span").textContent()).toBe("Page 2 of 2");
  expect(await inView(".data-table thead")).toBe(true);
  await page.keyboard.press("Tab");
  expect(await focused(page)).toBe("button Review Kofi 26 Mensah");

  // the editor saved with Enter in a field: focus back on that voter's row
  await page.keyboard.press("Enter");
  const drawer = page.getByRole("dialog", { name: "Edit voter" });
  await drawer.getByLabel("Telephone").focus();
  await page.keyboard.type("5");
  await page.keyboard.press("Enter");
  await expect.poll(() => drawer.count()).toBe(0);
  await expect.poll(() => focused(page)).toBe("button Review Kofi 26 Mensah");

  // a new voter whose number is taken: the number's field has the focus, with the refusal under it, both in view
  await page.getByRole("button", { name: "Add voter" }).click();
  const added = page.getByRole("dialog", { name: "Add voter" });
  await added.getByLabel("Last name").fill("Copy");
  await added.getByLabel("Registration number").fill("R-0001");
  await added.getByRole("button", { name: "Add voter" }).focus();
  await page.keyboard.press("Enter");
  await expect.poll(() => focused(page)).toBe("input Registration number");
  const field = added.getByLabel("Registration number");
  await expect.poll(() => field.evaluate((input) => document.getElementById(input.getAttribute("aria-describedby") ?? "")?.textContent)).toBe(
    "a voter with this registration number already exists",
  );
  const shown = await field.evaluate((input) => {
    const within = (e: Element) => {
      const box = e.getBoundingClientRect();
      const pane = input.closest(".record-sections")!.getBoundingClientRect();
      return box.top >= pane.top - 1 && box.bottom <= pane.bottom + 1;
    };
    return [within(input), within(document.getElementById(input.getAttribute("aria-describedby")!)!)];
  });
  expect(shown).toEqual([true, true]);
  expect(app.errors.filter((e) => !e.includes("status of"))).toEqual([]);
});

test("filters and date fields are named by their labels as written, not as drawn", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const app = await openPages();
  const { page } = app;
  const names = async (roles: string[]) => {
    const session = await page.context().newCDPSession(page);
    const { nodes } = (await session.send("Accessibility.getFullAXTree")) as { nodes: { role?: { value: string }; name?: { value: string } }[] };
    await session.detach();
    return nodes.filter((n) => roles.includes(n.role?.value ?? "")).map((n) => `${n.role?.value} ${n.name?.value}`);
  };
  await openWorkspace(app, "voters");
  await page.locator(".compact-filter select").first().waitFor();
  expect(await names(["combobox", "columnheader"])).toEqual([
    "combobox Active workspace",
    "combobox Polling area",
    "combobox Zone",
    "combobox Preference",
    ...["Registration", "Voter", "Polling area", "Address", "Zone", "Preference", "Actions"].map((name) => `columnheader ${name}`),
  ]);
  await openWorkspace(app, "audit");
  await page.getByLabel("From").waitFor();
  expect(await names(["combobox", "Date"])).toEqual(["combobox Active workspace", "combobox Action", "combobox Record type", "Date From", "Date To"]);
});
