import { readFile } from "node:fs/promises";
import { join } from "node:path";
import type { Page, Route } from "playwright-core";
import type { AuditEntry, AuditPage, Election } from "../../src/api/types";
import { call, expect, noticeText, openWorkspace, seedVoters, settle, setupWorkspace, test, voterInput, type OpenPages } from "./harness";
import { importOverHttp, writeWorkbook } from "./workbooks";

/** The audit requests the page sends, as their query strings. */
function recordAuditQueries(page: Page) {
  const sent: string[] = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.pathname === "/v1/desktop/audit") sent.push(url.search);
  });
  return sent;
}

const panel = (app: OpenPages) => app.page.locator(".audit-panel");
const heading = (app: OpenPages) => panel(app).locator("header strong").textContent();
const footer = (app: OpenPages) => panel(app).locator(".pagination > span").textContent();
const entries = (app: OpenPages) => panel(app).locator("article.audit-entry");
const button = (app: OpenPages, name: string) => app.page.getByRole("button", { name });

test("audit: a seeded session reads newest first with its fields, actor, time, source and action", async ({ service, openPages, tempDir }) => {
  await setupWorkspace(service);
  const [voter] = await seedVoters(service, [{ firstName: "Akosua", age: 38 }]);
  await call(service, "PUT", `/v1/desktop/voters/${voter!.id}`, voterInput({ regnum: voter!.regnum, firstName: "Akua", age: 39 }));
  const election = await call<Election>(service, "POST", "/v1/desktop/elections", { name: "General", election_date: "2026-09-01" });
  await call(service, "PUT", `/v1/desktop/elections/${election.id}/status`, { status: "active" });
  await call(service, "POST", `/v1/desktop/elections/${election.id}/voters/${voter!.id}/mark`);
  await call(service, "DELETE", `/v1/desktop/elections/${election.id}/voters/${voter!.id}/mark`, { reason: "Wrong voter" });
  const list = join(tempDir, "list.xlsx");
  await writeWorkbook(list, [["regnum", "firstName", "lastName", "pa"], ["X-1", "Kofi", "Boateng", "PA 3"]]);
  expect((await importOverHttp(service, "list.xlsx", await readFile(list))).status).toBe("completed");

  const app = await openPages();
  await openWorkspace(app, "audit");
  await expect.poll(() => heading(app)).toBe("8 entries");
  const stored = await call<AuditPage>(service, "GET", "/v1/desktop/audit?page_size=25");
  const times = await app.page.evaluate((items) => items.map((i) => new Date(i).toLocaleString()), stored.items.map((i) => i.created_at));

  const rows = await entries(app).evaluateAll((articles) =>
    articles.map((a) => ({
      icon: a.querySelector(".audit-icon")!.className,
      summary: a.querySelector("strong")!.textContent,
      fields: a.querySelector("p")!.textContent,
      meta: a.querySelector("small")!.textContent,
      action: a.querySelector(".audit-action")!.textContent,
    })),
  );
  const line = (source: string, i: number) => `Ada Clerk · ${times[i]} · ${source}`;
  expect(rows).toEqual([
    { icon: "audit-icon audit-icon--import", summary: "supplementary import completed: 1 inserted, 0 updated, 0 skipped, 0 failed", fields: "Fields: voters", meta: line("xlsx import", 0), action: "import completed" },
    { icon: "audit-icon audit-icon--voter", summary: "Voter record created", fields: "Recorded operational action", meta: line("xlsx import", 1), action: "voter created" },
    { icon: "audit-icon audit-icon--vote", summary: "Voter mark corrected: Wrong voter", fields: "Fields: vote_status", meta: line("desktop", 2), action: "vote unmarked" },
    { icon: "audit-icon audit-icon--vote", summary: "Voter marked as voted", fields: "Fields: vote_status", meta: line("desktop", 3), action: "vote marked" },
    { icon: "audit-icon audit-icon--election", summary: "Election status changed to active", fields: "Fields: status", meta: line("desktop", 4), action: "election status_changed" },
    { icon: "audit-icon audit-icon--election", summary: "Election created", fields: "Fields: election_date, name", meta: line("desktop", 5), action: "election created" },
    { icon: "audit-icon audit-icon--voter", summary: "Voter record updated", fields: "Fields: age, firstName", meta: line("desktop", 6), action: "voter updated" },
    { icon: "audit-icon audit-icon--voter", summary: "Voter record created", fields: "Recorded operational action", meta: line("desktop", 7), action: "voter created" },
  ]);
  expect(await footer(app)).toBe("Page 1 of 1");
  expect(await button(app, "Previous page").isDisabled()).toBe(true);
  expect(await button(app, "Next page").isDisabled()).toBe(true);
  await app.screenshot("audit-session");
  expect(app.errors).toEqual([]);
});

test("audit: paging through 60 entries, filters back to page 1, the newest page asked for is shown", async ({ service, openPages }) => {
  await setupWorkspace(service);
  await seedVoters(service, Array.from({ length: 60 }, () => ({})));
  const app = await openPages();
  const { page } = app;
  const sent = recordAuditQueries(page);
  await openWorkspace(app, "audit");
  await expect.poll(() => heading(app)).toBe("60 entries");
  expect(sent).toEqual(["?page_size=25&page=1"]);
  expect(await footer(app)).toBe("Page 1 of 3");
  expect(await entries(app).count()).toBe(25);
  expect(await button(app, "Previous page").isDisabled()).toBe(true);

  await button(app, "Next page").click();
  await expect.poll(() => footer(app)).toBe("Page 2 of 3");
  await button(app, "Next page").click();
  await expect.poll(() => footer(app)).toBe("Page 3 of 3");
  expect(await entries(app).count()).toBe(10);
  expect(await button(app, "Next page").isDisabled()).toBe(true);
  expect(sent.at(-1)).toBe("?page_size=25&page=3");

  // A filter chosen on page 3 asks for page 1.
  await page.getByLabel("Action").selectOption({ label: "Vote corrected" });
  await expect.poll(() => sent.at(-1)).toBe("?page_size=25&page=1&action=vote.unmarked");
  await expect.poll(() => panel(app).locator(".empty-compact").textContent()).toBe("No audit entries match these filters.");
  expect(await heading(app)).toBe("0 entries");
  expect(await footer(app)).toBe("Page 1 of 1");
  expect(await button(app, "Previous page").isDisabled()).toBe(true);
  expect(await button(app, "Next page").isDisabled()).toBe(true);
  await page.getByLabel("Action").selectOption("");

  // Every keystroke in the actor box loads; the dates go in and out of the query.
  await page.getByLabel("Actor").pressSequentially("ad");
  await expect.poll(() => sent.slice(-2)).toEqual(["?page_size=25&page=1&actor=a", "?page_size=25&page=1&actor=ad"]);
  await page.getByLabel("Record type").selectOption("voter");
  await page.getByLabel("From").fill("2026-01-31");
  await expect.poll(() => sent.at(-1)).toBe("?page_size=25&page=1&actor=ad&entity_type=voter&from=2026-01-31");
  await page.getByLabel("From").fill("");
  await expect.poll(() => sent.at(-1)).toBe("?page_size=25&page=1&actor=ad&entity_type=voter");
  await page.getByLabel("Actor").fill("");
  await page.getByLabel("Record type").selectOption("");
  await expect.poll(() => heading(app)).toBe("60 entries");

  // Page 2's answer is held until page 1, asked for after it, has been shown.
  const held: Route[] = [];
  await page.route((url) => url.pathname === "/v1/desktop/audit" && url.searchParams.get("page") === "2", (route) => void held.push(route));
  await button(app, "Next page").click();
  await expect.poll(() => held.length).toBe(1);
  await button(app, "Previous page").click();
  // page 1 shown again (its rows back), before page 2's late answer arrives
  await expect.poll(() => entries(app).count()).toBe(25);
  expect(await footer(app)).toBe("Page 1 of 3");
  const late = page.waitForResponse((r) => new URL(r.url()).searchParams.get("page") === "2");
  await held[0]!.continue();
  await (await late).finished();
  await settle(page);
  expect(await footer(app)).toBe("Page 1 of 3");
  expect(await entries(app).count()).toBe(25);
  expect(app.errors).toEqual([]);
});

test("audit: an entry without a field list, and a failed load that keeps the list", async ({ service, openPages }) => {
  await setupWorkspace(service);
  await seedVoters(service, [{}]);
  const app = await openPages();
  const { page } = app;
  // The service sends null for a stored field list it cannot read.
  await page.route(
    (url) => url.pathname === "/v1/desktop/audit",
    async (route) => {
      const url = new URL(route.request().url());
      if (url.searchParams.get("action") === "vote.marked") {
        return route.fulfill({ status: 500, json: { error: "local service error" } });
      }
      const response = await route.fetch();
      const body = (await response.json()) as AuditPage;
      const unreadable: AuditEntry = { ...body.items[0]!, id: "unreadable", changed_fields: null, summary: "Voter record updated", action: "voter.updated" };
      return route.fulfill({ response, json: { ...body, items: [unreadable, ...body.items], total: body.total + 1 } });
    },
  );
  await openWorkspace(app, "audit");
  await expect.poll(() => heading(app)).toBe("2 entries");
  expect(await entries(app).locator("p").allTextContents()).toEqual(["Recorded operational action", "Recorded operational action"]);
  expect(await entries(app).first().locator(".audit-action").textContent()).toBe("voter updated");

  await page.getByLabel("Action").selectOption("vote.marked");
  await expect.poll(() => noticeText(page.locator(".audit-page > .notice--error"))).toBe("local service error");
  expect(await heading(app)).toBe("2 entries");
  expect(await entries(app).count()).toBe(2);

  // The next load clears the notice when it starts.
  await page.getByLabel("Action").selectOption("");
  await expect.poll(() => page.locator(".notice").count()).toBe(0);
  await expect.poll(() => entries(app).count()).toBe(2);
  expect(app.errors.filter((e) => !e.includes("500"))).toEqual([]);
});
