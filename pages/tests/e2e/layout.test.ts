// The pages at the sizes the desktop program allows (1024×700 and its smallest, 760×600): nothing
// a clerk reads is cut off or pushed sideways, and nothing moves when a message appears.
import { join } from "node:path";
import type { Page } from "playwright-core";
import type { Election } from "../../src/api/types";
import { ADMIN, call, expect, lockWorkspace, openWorkspace, paths, seedVoters, setupWorkspace, test } from "./harness";

const LONG = { firstName: "Maximiliana Oluwaseyifunmi", middleName: "Abenaa-Konadu", lastName: "Wolstenholme-Appiah" };

/** Which of the matched elements lose text to their box (cut, or wrapped onto more lines than one), by text. */
const cut = (page: Page, selector: string, oneLine = false) =>
  page.locator(selector).evaluateAll(
    (items, oneLine) =>
      items
        .filter((e) => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1 || (oneLine && e.getClientRects().length > 0 && e.getBoundingClientRect().height > parseFloat(getComputedStyle(e).lineHeight) * 1.5))
        .map((e) => (e.textContent ?? "").trim()),
    oneLine,
  );

const shot = (page: Page, name: string) => page.screenshot({ path: join(paths.screenshots, `${name}.png`) });

test("at 1024×700 the voter table fits its panel with steady columns, the desk shows whole names and like percentages, the sidebar and audit filters read right", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const voters = await seedVoters(service, [
    { ...LONG, pa: "PA 1", zone: "North Central", houseNo: "1204", street: "Independence Avenue Extension", vote_pref: "Undecided" },
    { lastName: "Mensah", firstName: "Kofi", pa: "PA 1", zone: "South East", street: "Market Road" },
    { lastName: "Mensah", firstName: "Ama", pa: "PA 2", zone: "West", street: "" },
    ...Array.from({ length: 6 }, (_, i) => ({ lastName: "Owusu", firstName: `Yaw ${i + 1}`, pa: "PA 3", zone: "East" })),
  ]);
  const vote = await call<Election>(service, "POST", "/v1/desktop/elections", { name: "Spring vote", election_date: "2026-05-01" });
  await call(service, "PUT", `/v1/desktop/elections/${vote.id}/status`, { status: "active" });
  for (const v of [voters[0]!, voters[3]!]) await call(service, "POST", `/v1/desktop/elections/${vote.id}/voters/${v.id}/mark`);
  const app = await openPages({ width: 1024, height: 700 });
  const { page } = app;
  const faults: string[] = [];

  await openWorkspace(app, "voters");
  await page.locator(".data-table tbody tr").nth(8).waitFor();
  const table = page.locator(".table-wrap");
  const widths = () => page.locator(".data-table th").evaluateAll((heads) => heads.map((h) => Math.round(h.getBoundingClientRect().width)));
  const wide = await table.evaluate((box) => box.scrollWidth - box.clientWidth);
  if (wide > 0) faults.push(`voter table ${wide}px wider than its panel`);
  faults.push(...(await cut(page, ".data-table td[data-label=Zone] span", true)).map((t) => `zone wraps: ${t}`));
  await shot(page, "layout-voters-1024");
  const before = await widths();
  await page.getByLabel("Search voters").fill("Owusu");
  await expect.poll(() => page.locator(".data-table tbody tr").count()).toBe(6);
  if (JSON.stringify(await widths()) !== JSON.stringify(before)) faults.push(`columns moved: ${before} → ${await widths()}`);
  await page.locator(".row-action").first().focus();
  if ((await table.evaluate((box) => box.scrollLeft)) !== 0) faults.push("a focused row scrolled the table sideways");

  faults.push(...(await cut(page, ".app-sidebar .nav-item span", true)).map((t) => `sidebar entry wraps: ${t}`));

  await openWorkspace(app, "election");
  const search = page.getByPlaceholder("Registration number or voter name");
  await search.fill(voters[0]!.regnum);
  await page.locator(".clerk-results article").first().waitFor();
  faults.push(...(await cut(page, ".clerk-results article :is(strong, small)")).map((t) => `desk row cut: ${t}`));
  const percents = await page.locator(".area-row > span").allTextContents();
  if (!percents.every((p) => /^\d+\.\d%$/.test(p))) faults.push(`area percentages: ${percents.join(", ")}`);
  await page.locator(".clerk-results").scrollIntoViewIfNeeded();
  await shot(page, "layout-desk-1024");

  await openWorkspace(app, "audit");
  await page.locator(".audit-entry").first().waitFor();
  // an empty date filter shows nothing that reads as a date: it looks the same with its date text hidden
  const from = page.getByLabel("From");
  const drawn = await from.screenshot();
  await page.addStyleTag({ content: "input::-webkit-datetime-edit { color: transparent !important; }" });
  if (!drawn.equals(await from.screenshot())) faults.push("an empty date filter shows a date pattern");
  await shot(page, "layout-audit-1024");

  await openWorkspace(app, "settings");
  await page.locator(".update-panel").scrollIntoViewIfNeeded();
  await shot(page, "layout-settings-1024");
  expect(faults).toEqual([]);
  expect(app.errors).toEqual([]);
});

test("at 760×600 the unlock form keeps its place when its error appears", async ({ service, openPages }) => {
  await setupWorkspace(service);
  await lockWorkspace(service);
  const app = await openPages({ width: 760, height: 600 });
  const { page } = app;
  const submit = page.locator(".unlock-submit");
  await submit.waitFor();
  const place = () => submit.evaluate((b) => b.getBoundingClientRect().top + scrollY);
  const before = await place();
  await page.getByLabel("Administrator email").fill(ADMIN.email);
  await page.getByLabel("Password", { exact: true }).fill("not the password");
  await submit.click();
  await page.locator(".unlock-form [role=alert]:not(:empty)").waitFor();
  await shot(page, "layout-unlock-760");
  expect(Math.abs((await place()) - before)).toBeLessThan(1.5);
  expect(app.errors.filter((e) => !e.includes("status of"))).toEqual([]);
});
