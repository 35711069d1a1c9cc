// A search the service did not answer is told as a failure with a "Try again" that runs the same
// search again; "no match" is said only of a search that was answered without one.
import type { Locator, Page, Route } from "playwright-core";
import type { Election } from "../../src/api/types";
import {
  call,
  expect,
  lockWorkspace,
  noticeText,
  openWorkspace,
  seedVoters,
  setupWorkspace,
  test,
  unlockWorkspace,
  type LocalService,
  type OpenPages,
} from "./harness";

const isFocused = (target: Locator) => target.evaluate((element) => element === document.activeElement);

/** The query strings of the requests the page sends to `path`, in order. */
function queries(page: Page, path: string): string[] {
  const seen: string[] = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.pathname === path) seen.push(url.search);
  });
  return seen;
}

interface Failure {
  kind: string;
  /** Makes the next request to `path` fail; gives back what mends it. */
  arm(app: OpenPages, service: LocalService, path: string): Promise<() => Promise<unknown>>;
  desk: string;
  voters: string;
}

const failOnce = (fail: (route: Route) => Promise<void>) => async (app: OpenPages, _: LocalService, path: string) => {
  await app.page.route((url) => url.pathname === path, fail, { times: 1 });
  return async () => undefined;
};

const FAILURES: Failure[] = [
  {
    kind: "no answer at all",
    arm: failOnce((route) => route.abort("connectionrefused")),
    desk: "The search failed.",
    voters: "Voters could not be loaded.",
  },
  {
    kind: "a service failure",
    arm: failOnce((route) => route.fulfill({ status: 500, json: { error: "local service error" } })),
    desk: "The search failed. local service error",
    voters: "local service error",
  },
  {
    // the real service, locked meanwhile (by another window, say)
    kind: "a locked workspace",
    arm: async (_, service) => {
      await lockWorkspace(service);
      return () => unlockWorkspace(service);
    },
    desk: "The search failed. Unlock this workspace to continue.",
    voters: "Unlock this workspace to continue.",
  },
];

const VOTERS = [
  { lastName: "Mensah", firstName: "Akosua" },
  { lastName: "Owusu", firstName: "Ama" },
  { lastName: "Boateng", firstName: "Kofi" },
];

test("the desk tells a failed search from no match and tries the same search again from the keyboard", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const voters = await seedVoters(service, VOTERS);
  const vote = await call<Election>(service, "POST", "/v1/desktop/elections", { name: "Spring vote", election_date: "2026-05-01" });
  await call(service, "PUT", `/v1/desktop/elections/${vote.id}/status`, { status: "active" });
  const app = await openPages();
  const { page } = app;
  const sent = queries(page, "/v1/desktop/voters");
  await openWorkspace(app, "election");
  const search = page.getByPlaceholder("Registration number or voter name");
  const results = page.locator(".clerk-results");
  const status = page.locator(".election-desk").getByRole("status");
  await search.waitFor();

  for (const [i, failure] of FAILURES.entries()) {
    const voter = voters[i]!;
    await search.fill("Nobody");
    await expect.poll(() => results.textContent()).toBe("No matching voter found");

    const mend = await failure.arm(app, service, "/v1/desktop/voters");
    await search.fill(voter.regnum);
    await expect.poll(() => noticeText(results.locator(".notice--error")), { message: failure.kind }).toBe(failure.desk);
    expect(await results.getByText("No matching voter found").count()).toBe(0);
    expect(await status.textContent()).toBe(failure.desk);
    if (i === 0) await app.screenshot("desk-search-failed");

    await mend();
    await page.keyboard.press("Tab");
    const retry = results.getByRole("button", { name: "Try again" });
    expect(await isFocused(retry)).toBe(true);
    const before = sent.length;
    await page.keyboard.press("Enter");
    await expect.poll(() => results.locator("article strong").allTextContents()).toEqual([`${voter.firstName} ${voter.lastName}`]);
    expect(await isFocused(search)).toBe(true);
    expect(await search.inputValue()).toBe(voter.regnum);
    expect(sent.slice(before)).toEqual([sent[before - 1]]);
    expect(await status.textContent()).toBe("1 voter found");
  }

  // While a search is under way nothing says "no match" yet, not even after an answer without one.
  await search.fill("Nobody");
  await expect.poll(() => results.textContent()).toBe("No matching voter found");
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  await page.route(
    (url) => url.pathname === "/v1/desktop/voters",
    async (route) => {
      await held;
      await route.continue();
    },
    { times: 1 },
  );
  await search.fill("Nobody at all");
  await expect.poll(() => results.textContent()).toBe("Searching...");
  release();
  await expect.poll(() => results.textContent()).toBe("No matching voter found");
  expect(app.errors.filter((e) => !/status of (500|423)|ERR_CONNECTION_REFUSED|Failed to fetch/.test(e))).toEqual([]);
});

test("the voters page tells a failed search from no match and tries the same search again", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const voters = await seedVoters(service, VOTERS);
  const app = await openPages();
  const { page } = app;
  const sent = queries(page, "/v1/desktop/voters");
  await openWorkspace(app, "voters");
  const search = page.getByLabel("Search voters");
  const notice = page.locator(".voters-page > .notice--error");
  const noMatch = page.getByText("No voters match these filters.");
  const rows = page.locator(".data-table tbody tr:not(.table-empty) td:first-child");

  for (const [i, failure] of FAILURES.entries()) {
    const voter = voters[i]!;
    await search.fill("Nobody");
    await noMatch.waitFor();

    const mend = await failure.arm(app, service, "/v1/desktop/voters");
    await search.fill(voter.regnum);
    await expect.poll(() => noticeText(notice), { message: failure.kind }).toBe(failure.voters);
    // the empty answer of the search before is no answer to this one
    expect(await noMatch.count()).toBe(0);
    if (i === 0) await app.screenshot("voters-search-failed");

    await mend();
    const before = sent.length;
    await notice.getByRole("button", { name: "Try again" }).click();
    await expect.poll(() => rows.allTextContents()).toEqual([voter.regnum]);
    expect(await notice.count()).toBe(0);
    expect(await isFocused(search)).toBe(true);
    expect(await search.inputValue()).toBe(voter.regnum);
    expect(sent.slice(before)).toEqual([sent[before - 1]]);
  }
  expect(app.errors.filter((e) => !/status of (500|423)|ERR_CONNECTION_REFUSED|Failed to fetch/.test(e))).toEqual([]);
});

const READS = [
  {
    page: "reports" as const,
    path: "/v1/desktop/reports/summary",
    notice: ".report-output .notice--error",
    text: "The report could not be run.",
    narrow: (page: Page) => page.getByLabel("Zone", { exact: true }).selectOption("North"),
    shown: (page: Page) => page.locator(".report-output h2").textContent(),
    answer: "2 total records",
    focus: (page: Page) => page.locator(".report-type.is-active"),
  },
  {
    page: "audit" as const,
    path: "/v1/desktop/audit",
    notice: ".audit-page > .notice--error",
    text: "Audit history is unavailable.",
    narrow: (page: Page) => page.getByLabel("Action").selectOption("election.created"),
    shown: (page: Page) => page.locator(".audit-panel header strong").textContent(),
    answer: "1 entries",
    focus: (page: Page) => page.getByLabel("Actor"),
  },
];

for (const read of READS) {
  test(`${read.page}: a read that got no answer says so and tries the same read again`, async ({ service, openPages }) => {
    await setupWorkspace(service);
    await seedVoters(service, [{ zone: "North" }, { zone: "North" }, { zone: "South" }]);
    await call(service, "POST", "/v1/desktop/elections", { name: "Spring vote", election_date: "2026-05-01" });
    const app = await openPages();
    const { page } = app;
    const sent = queries(page, read.path);
    await openWorkspace(app, read.page);
    await expect.poll(() => sent.length).toBe(1);
    await expect.poll(() => read.shown(page)).not.toMatch(/^(Calculating...|0 .*)$/);

    await failOnce((route) => route.abort("connectionrefused"))(app, service, read.path);
    await read.narrow(page);
    const notice = page.locator(read.notice);
    await expect.poll(() => noticeText(notice)).toBe(read.text);
    expect(await page.getByText(/^No (matching records|audit entries match these filters\.)$/).count()).toBe(0);
    await app.screenshot(`${read.page}-read-failed`);

    const before = sent.length;
    await notice.getByRole("button", { name: "Try again" }).click();
    await expect.poll(() => read.shown(page)).toBe(read.answer);
    expect(await notice.count()).toBe(0);
    expect(await isFocused(read.focus(page))).toBe(true);
    expect(sent.slice(before)).toEqual([sent[before - 1]]);
    expect(app.errors.filter((e) => !/ERR_CONNECTION_REFUSED|Failed to fetch/.test(e))).toEqual([]);
  });
}
