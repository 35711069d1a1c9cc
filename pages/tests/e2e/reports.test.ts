import { join } from "node:path";
import type { Page, Route } from "playwright-core";
import type { Election, ReportSummary, TurnoutSummary, Voter } from "../../src/api/types";
import {
  call,
  expect,
  noticeText,
  openWorkspace,
  seedVoters,
  settle,
  setupWorkspace,
  test,
  type LocalService,
  type OpenPages,
} from "./harness";
import { readWorkbook } from "./workbooks";

// The browser's clock stands at 15 August 2026 when installed: August is the current month.
const REGISTER = [
  { pa: "PA 1", zone: "North", birthDate: "1980-08-14" },
  { pa: "PA 1", zone: "North", birthDate: "1991-08-02" },
  { pa: "PA 1", zone: "North", birthDate: "1975-03-14" },
  { pa: "PA 1", zone: "South", birthDate: "1988-08-14" },
  { pa: "PA 2", zone: "South", birthDate: "1969-12-01" },
  { pa: "PA 2", zone: "", birthDate: "2001-01-30" },
  { pa: "PA 2", zone: "East", birthDate: "" },
];

/** The summary and export requests the page sends, as their query parameters. */
function recordReportRequests(page: Page) {
  const sent: { path: string; query: Record<string, string> }[] = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith("/v1/desktop/reports/") || url.pathname.includes("/turnout")) {
      sent.push({ path: url.pathname, query: Object.fromEntries(url.searchParams) });
    }
  });
  return sent;
}

const output = (app: OpenPages) => app.page.locator(".report-output");
const title = (app: OpenPages) => output(app).locator("h2").textContent();
const bars = (app: OpenPages) => output(app).locator(".report-bar").evaluateAll((items) => items.map((i) => (i as HTMLElement).innerText.replace("\n", " | ")));
const chooseReport = (app: OpenPages, label: string) => app.page.locator(".report-type", { hasText: label }).click();
const exportButton = (app: OpenPages) => app.page.getByRole("button", { name: "Export result" });

const barTexts = (summary: Pick<ReportSummary, "groups">) =>
  summary.groups.map((g) => `${g.label} | ${g.count.toLocaleString("en-US")} · ${g.percent}%`);

/** Saves the result through the page and reads the workbook back; gives the dialog's default name too. */
async function exportAndRead(app: OpenPages, tempDir: string, file: string) {
  const before = (await app.invokes()).length;
  await exportButton(app).click();
  await expect.poll(async () => (await app.invokes()).slice(before).map((i) => i.command)).toEqual(["plugin:dialog|save", "save_xlsx"]);
  const [dialog] = (await app.invokes()).slice(before);
  const options = (dialog!.args as { options: { defaultPath: string } }).options;
  return { defaultName: options.defaultPath, sheets: await readWorkbook(join(tempDir, "files", file)) };
}

/** Matches the summary requests whose query has name=value. */
const summaryWith = (name: string, value: string) => (url: URL) =>
  url.pathname === "/v1/desktop/reports/summary" && url.searchParams.get(name) === value;

const regnumsOf = (voters: Voter[], keep: (v: Voter) => boolean) => voters.filter(keep).map((v) => v.regnum);

test("reports: the first run, zone percents as the service gives them, filters in and out, birthdays of the current month", async ({ service, openPages, tempDir }) => {
  await setupWorkspace(service);
  const voters = await seedVoters(service, REGISTER);
  const app = await openPages({ clock: true, dialogs: { save: ["birthday.xlsx"] } });
  const sent = recordReportRequests(app.page);
  await openWorkspace(app, "reports");
  const { page } = app;

  // On showing: the voter universe without filters, grouped by polling area.
  await expect.poll(() => title(app)).toBe("7 total records");
  expect(await bars(app)).toEqual(["PA 1 | 4 · 57.1%", "PA 2 | 3 · 42.9%"]);
  expect(await output(app).locator(".report-total").textContent()).toBe("2 groups");
  expect(await output(app).locator(".eyebrow").textContent()).toBe("Voter universe");
  expect(sent[0]).toEqual({ path: "/v1/desktop/reports/summary", query: { type: "voter_universe" } });

  await chooseReport(app, "Zones");
  await expect.poll(() => output(app).locator(".eyebrow").textContent()).toBe("Zones");
  const zones = await call<ReportSummary>(service, "GET", "/v1/desktop/reports/summary?type=zone");
  await expect.poll(() => bars(app)).toEqual(barTexts(zones));
  expect(barTexts(zones)).toEqual(["North | 3 · 42.9%", "South | 2 · 28.6%", "Unassigned | 1 · 14.3%", "East | 1 · 14.3%"]);
  const widths = await output(app).locator(".report-bar i span").evaluateAll((s) => s.map((e) => (e as HTMLElement).style.width));
  expect(widths).toEqual(["42.9%", "28.6%", "14.3%", "14.3%"]);

  // A polling area narrows the next run; "All" takes the filter out again.
  await page.getByLabel("Polling area").selectOption("PA 2");
  await expect.poll(() => title(app)).toBe("3 total records");
  expect(sent.at(-1)!.query).toEqual({ type: "zone", pa: "PA 2" });
  await page.getByLabel("Polling area").selectOption("");
  await expect.poll(() => title(app)).toBe("7 total records");
  expect(sent.at(-1)!.query).toEqual({ type: "zone" });

  // Birthdays: the current month of the browser's clock, shown and sent.
  await chooseReport(app, "Birthdays");
  await expect.poll(() => title(app)).toBe("3 total records");
  expect(sent.at(-1)!.query).toEqual({ type: "birthday", birth_month: "8" });
  expect(await page.getByLabel("Birth month").evaluate((s: HTMLSelectElement) => s.selectedOptions[0]!.textContent)).toBe("August");
  const { defaultName, sheets } = await exportAndRead(app, tempDir, "birthday.xlsx");
  expect(defaultName).toBe("tovana-birthday.xlsx");
  expect(sent.at(-1)!.query).toEqual({ type: "birthday", birth_month: "8" });
  expect(sheets.Voters!.slice(1).map((row) => row[0])).toEqual(regnumsOf(voters, (v) => v.birthDate.slice(5, 7) === "08"));

  await page.getByLabel("Day").selectOption("14");
  await expect.poll(() => title(app)).toBe("2 total records");
  expect(sent.at(-1)!.query).toEqual({ type: "birthday", birth_month: "8", birth_day: "14" });
  await page.getByLabel("Birth month").selectOption("3");
  await expect.poll(() => title(app)).toBe("1 total records");
  expect(sent.at(-1)!.query).toEqual({ type: "birthday", birth_month: "3", birth_day: "14" });

  // Leaving the birthday report drops its month and day: a zone report counts every voter.
  await chooseReport(app, "Zones");
  await expect.poll(() => title(app)).toBe("7 total records");
  expect(sent.at(-1)!.query).toEqual({ type: "zone" });
  await chooseReport(app, "Birthdays");
  await expect.poll(() => sent.at(-1)!.query).toEqual({ type: "birthday", birth_month: "8" });
  expect(await page.getByLabel("Day").inputValue()).toBe("");
  await app.screenshot("reports-birthday");
  expect(app.errors).toEqual([]);
});

async function createElection(service: LocalService, name: string, status?: "active" | "closed") {
  const election = await call<Election>(service, "POST", "/v1/desktop/elections", { name, election_date: "2026-09-01" });
  if (status === "closed") await call(service, "PUT", `/v1/desktop/elections/${election.id}/status`, { status: "active" });
  if (status) await call(service, "PUT", `/v1/desktop/elections/${election.id}/status`, { status });
  return election;
}

test("turnout: without an election nothing is sent; with one, the active election's areas and their workbook", async ({ service, openPages, tempDir }) => {
  await setupWorkspace(service);
  const voters = await seedVoters(service, [{ pa: "1" }, { pa: "1" }, { pa: "2" }, { pa: "" }]);
  const app = await openPages({ dialogs: { save: ["turnout.xlsx"] } });
  const sent = recordReportRequests(app.page);
  await openWorkspace(app, "reports");
  await expect.poll(() => title(app)).toBe("4 total records");

  await chooseReport(app, "Election turnout");
  const notice = output(app).locator(".notice--error");
  await expect.poll(() => notice.textContent()).toBe("Create an election before running turnout.");
  expect(sent.map((s) => s.query.type)).toEqual(["voter_universe"]);
  expect(sent.some((s) => s.path.includes("/turnout"))).toBe(false);
  // The earlier result stays under the notice.
  expect(await bars(app)).toEqual(["1 | 2 · 50%", "Unassigned | 1 · 25%", "2 | 1 · 25%"]);

  await createElection(service, "Old by-election", "closed");
  const active = await createElection(service, "General election", "active");
  await createElection(service, "Next draft");
  for (const voter of [voters[0]!, voters[3]!]) {
    await call(service, "POST", `/v1/desktop/elections/${active.id}/voters/${voter.id}/mark`);
  }

  // The page is read again when it is shown again.
  await openWorkspace(app, "overview");
  await openWorkspace(app, "reports");
  await chooseReport(app, "Election turnout");
  const turnout = await call<TurnoutSummary>(service, "GET", `/v1/desktop/elections/${active.id}/turnout`);
  await expect.poll(() => bars(app)).toEqual(turnout.areas.map((a) => `PA ${a.pa} | ${a.voted} · ${a.percent}%`));
  expect(await bars(app)).toContain("PA Unassigned | 1 · 100%");
  expect(await bars(app)).toContain("PA 2 | 0 · 0%");
  expect(await title(app)).toBe("4 total records");
  expect(await app.page.getByLabel("Election").evaluate((s: HTMLSelectElement) => s.selectedOptions[0]!.textContent)).toBe("General election");
  expect(sent.at(-1)!.path).toBe(`/v1/desktop/elections/${active.id}/turnout`);
  await app.screenshot("reports-turnout");

  const { defaultName, sheets } = await exportAndRead(app, tempDir, "turnout.xlsx");
  expect(defaultName).toBe("tovana-turnout.xlsx");
  expect(sent.at(-1)!.query).toEqual({ type: "turnout", election_id: active.id });
  const rows = sheets.Turnout!;
  expect(rows.slice(1, 1 + turnout.areas.length).map((r) => [`PA ${r[0]}`, r[2], r[4]])).toEqual(
    turnout.areas.map((a) => [`PA ${a.pa}`, a.voted, a.percent]),
  );
  expect(rows.at(-1)!.slice(0, 3)).toEqual(["TOTAL", 4, 2]);
  expect(app.errors).toEqual([]);
});

test("reports: the newest run is shown, export waits for it and saves what the screen shows", async ({ service, openPages, tempDir }) => {
  await setupWorkspace(service);
  const voters = await seedVoters(service, REGISTER);
  const app = await openPages({ dialogs: { save: ["zone.xlsx", null] } });
  const { page } = app;
  const sent = recordReportRequests(page);
  await openWorkspace(app, "reports");
  await expect.poll(() => title(app)).toBe("7 total records");
  expect(await exportButton(app).isEnabled()).toBe(true);
  await chooseReport(app, "Zones");
  await expect.poll(() => bars(app)).toHaveLength(4);

  // Hold the zone North run; the zone South run, asked for later, answers first.
  const held: Route[] = [];
  await page.route(summaryWith("zone", "North"), (route) => void held.push(route));
  await page.getByLabel("Zone", { exact: true }).selectOption("North");
  await expect.poll(() => held.length).toBe(1);
  expect(await title(app)).toBe("Calculating...");
  expect(await exportButton(app).isDisabled()).toBe(true);
  expect(await page.getByRole("button", { name: "Running..." }).isDisabled()).toBe(true);
  await page.getByLabel("Zone", { exact: true }).selectOption("South");
  await expect.poll(() => title(app)).toBe("2 total records");
  const late = page.waitForResponse((response) => new URL(response.url()).searchParams.get("zone") === "North");
  await held[0]!.continue();
  await (await late).finished();
  await settle(page);
  expect(await title(app)).toBe("2 total records");
  expect(await bars(app)).toEqual(["South | 2 · 100%"]);

  // A later run that fails leaves the result, and the export still asks for the result's filters.
  await page.unroute(summaryWith("zone", "North"));
  await page.route(summaryWith("zone", "East"), (route) =>
    route.fulfill({ status: 400, json: { code: "INVALID_REPORT", error: "report type is invalid" } }),
  );
  await page.getByLabel("Zone", { exact: true }).selectOption("East");
  await expect.poll(() => noticeText(output(app).locator(".notice--error"))).toBe("report type is invalid");
  expect(await bars(app)).toEqual(["South | 2 · 100%"]);
  const { defaultName, sheets } = await exportAndRead(app, tempDir, "zone.xlsx");
  expect(defaultName).toBe("tovana-zone.xlsx");
  expect(sent.at(-1)).toEqual({ path: "/v1/desktop/reports/export.xlsx", query: { type: "zone", zone: "South" } });
  const rows = sheets.Voters!;
  expect(rows[0]!.slice(0, 3)).toEqual(["regnum", "regDate", "pa"]);
  expect(rows.slice(1).map((r) => r[0])).toEqual(regnumsOf(voters, (v) => v.zone === "South"));
  expect(rows.length - 1).toBe(2);

  // A cancelled dialog is no failure; the notice stays as it was.
  await exportButton(app).click();
  await expect.poll(async () => (await app.commands()).filter((c) => c === "plugin:dialog|save")).toHaveLength(2);
  expect(await noticeText(output(app).locator(".notice--error"))).toBe("report type is invalid");

  await page.getByRole("button", { name: "Clear filters" }).click();
  await expect.poll(() => title(app)).toBe("7 total records");
  expect(await output(app).locator(".notice").count()).toBe(0);
  await app.screenshot("reports-zone");
  expect(app.errors.filter((e) => !e.includes("400"))).toEqual([]);
});

test("reports: no matching voters, a refused run with no result, export disabled until an answer", async ({ service, openPages }) => {
  await setupWorkspace(service);
  let release: () => void = () => undefined;
  const app = await openPages({
    beforeLoad: async (page) => {
      const gate = new Promise<void>((resolve) => (release = resolve));
      await page.route(summaryWith("type", "voter_universe"), async (route) => {
        await gate;
        await route.fulfill({ status: 423, json: { code: "VAULT_LOCKED", error: "Unlock this workspace to continue." } });
      });
    },
  });
  await openWorkspace(app, "reports");
  await expect.poll(() => title(app)).toBe("Calculating...");
  expect(await exportButton(app).isDisabled()).toBe(true);
  release();
  await expect.poll(() => noticeText(output(app).locator(".notice--error"))).toBe("Unlock this workspace to continue.");
  expect(await title(app)).toBe("0 total records");
  expect(await output(app).locator(".report-total").count()).toBe(0);
  expect(await exportButton(app).isDisabled()).toBe(true);

  await chooseReport(app, "Zones");
  await expect.poll(() => output(app).locator(".report-empty").innerText()).toBe("No matching records\nChange a filter or choose another report.");
  expect(await title(app)).toBe("0 total records");
  expect(await output(app).locator(".report-total").textContent()).toBe("0 groups");
  expect(await exportButton(app).isEnabled()).toBe(true);
  await app.screenshot("reports-empty");
});
