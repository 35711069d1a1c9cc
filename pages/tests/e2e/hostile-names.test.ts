// Names built to break screens: a right-to-left override that would reverse the next field, and
// a first name of 32,767 characters.
import type { Locator, Page } from "playwright-core";
import type { Election } from "../../src/api/types";
import { call, expect, openWorkspace, seedVoters, setupWorkspace, test, type LocalService, type OpenPages } from "./harness";

const OVERRIDE = { firstName: "Grace \u202e", lastName: "Hopper-Smith", street: "Market Road" };
const LONG = "W".repeat(32_767);

/** Whether "Hopper-Smith" inside the element reads left to right on screen (its H left of its h). */
function readsForward(element: Locator): Promise<boolean> {
  return element.evaluate((root) => {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.textContent!.indexOf("Hopper-Smith");
      if (at < 0) continue;
      const box = (offset: number) => {
        const range = document.createRange();
        range.setStart(node!, offset);
        range.setEnd(node!, offset + 1);
        return range.getBoundingClientRect().left;
      };
      return box(at) < box(at + "Hopper-Smit".length);
    }
    throw new Error("no Hopper-Smith here");
  });
}

/** How far the page and the element reach past the window's right edge (0 when they fit). */
async function overflow(page: Page, element: Locator): Promise<[number, number]> {
  const width = page.viewportSize()!.width;
  const pageWidth = await page.evaluate(() => document.documentElement.scrollWidth);
  const box = (await element.boundingBox())!;
  return [Math.max(0, pageWidth - width), Math.max(0, Math.round(box.x + box.width - width))];
}

async function seed(service: LocalService) {
  await setupWorkspace(service);
  await seedVoters(service, [
    { ...OVERRIDE, pa: "PA 1", zone: "North" },
    { firstName: LONG, lastName: "Long", pa: "PA 1", zone: LONG },
  ]);
  const election = await call<Election>(service, "POST", "/v1/desktop/elections", { name: "Council 2026", election_date: "2026-09-01" });
  await call(service, "PUT", `/v1/desktop/elections/${election.id}/status`, { status: "active" });
}

async function open(openPages: (o?: object) => Promise<OpenPages>) {
  return openPages({ width: 1180, height: 800 });
}

test("voters page: the override stays in its field; the long name stays inside its cell", async ({ service, openPages }) => {
  await seed(service);
  const app = await open(openPages);
  const { page } = app;
  await openWorkspace(app, "voters");
  const name = page.locator(".person-cell strong", { hasText: "Hopper-Smith" });
  await name.waitFor();
  expect(await readsForward(name)).toBe(true);

  const long = page.locator(".person-cell strong", { hasText: "Long" });
  const cell = page.locator(".data-table tbody tr", { hasText: "Long" }).locator("td").nth(1);
  const [nameBox, cellBox] = [(await long.boundingBox())!, (await cell.boundingBox())!];
  expect(nameBox.x + nameBox.width).toBeLessThanOrEqual(cellBox.x + cellBox.width);
  expect(nameBox.height).toBeLessThan(200);
  expect(await overflow(page, page.locator(".data-panel"))).toEqual([0, 0]);

  await page.getByRole("button", { name: /^Review Grace/ }).click();
  expect(await readsForward(page.locator(".record-drawer h2"))).toBe(true);
  await app.screenshot("voters-hostile-names");
  expect(app.errors).toEqual([]);
});

test("election desk: the override stays in its field; the long name keeps the desk inside a 1,180 px window", async ({ service, openPages }) => {
  await seed(service);
  const app = await open(openPages);
  const { page } = app;
  await openWorkspace(app, "election");
  const search = page.getByLabel("Registration number or voter name");
  await search.fill("Hopper");
  const name = page.locator(".clerk-results article strong", { hasText: "Hopper-Smith" });
  await name.waitFor();
  expect(await readsForward(name)).toBe(true);

  await search.fill("Long");
  const long = page.locator(".clerk-results article", { hasText: "Long" });
  await long.waitFor();
  expect(await overflow(page, page.locator(".election-layout"))).toEqual([0, 0]);
  expect((await long.boundingBox())!.height).toBeLessThan(200);
  await expect.poll(() => long.getByRole("button", { name: "Mark voted" }).isVisible()).toBe(true);
  await app.screenshot("election-hostile-names");
  expect(app.errors).toEqual([]);
});

test("reports: a 32,767-character zone stays inside the report", async ({ service, openPages }) => {
  await seed(service);
  const app = await open(openPages);
  const { page } = app;
  await openWorkspace(app, "reports");
  await page.getByRole("button", { name: /^Zones/ }).click();
  await page.getByRole("button", { name: "Run report" }).click();
  const bar = page.locator(".report-bar", { hasText: "WWWW" });
  await bar.waitFor();
  expect(await overflow(page, page.locator(".report-output"))).toEqual([0, 0]);
  expect((await bar.boundingBox())!.height).toBeLessThan(200);
  await app.screenshot("reports-hostile-names");
  expect(app.errors).toEqual([]);
});
