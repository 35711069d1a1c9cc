import type { Page, Request, Route } from "playwright-core";
import type { Election, TurnoutSummary } from "../../src/api/types";
import { answered, call, expect, openWorkspace, seedVoters, settle, setupWorkspace, stopClock, test, type LocalService, type OpenPages } from "./harness";

const VOTERS = [
  { lastName: "Mensah", firstName: "Akosua", pa: "PA 1" },
  { lastName: "Mensah", firstName: "Kofi", middleName: "Ato", pa: "PA 2", street: "" },
  { lastName: "Owusu", firstName: "Ama", pa: "" },
];

const cards = (page: Page) => page.locator(".turnout-card strong").allTextContents();
const rowNames = (page: Page) => page.locator(".clerk-results article strong").allTextContents();
const row = (page: Page, name: string) => page.locator(".clerk-results article", { hasText: name });
const areaRows = (page: Page) =>
  page.locator(".area-row").evaluateAll((rows) => rows.map((r) => (r as HTMLElement).innerText.split("\n").join(" | ")));

function expectedAreas(turnout: TurnoutSummary): string[] {
  return turnout.areas.map((a) => `PA ${a.pa} | ${a.voted} of ${a.total} | ${a.percent.toFixed(1)}%`);
}

async function shoot(app: OpenPages, name: string) {
  await app.page.evaluate(() => window.scrollTo(0, 0));
  await app.screenshot(name);
}

function election(service: LocalService, name: string, date: string) {
  return call<Election>(service, "POST", "/v1/desktop/elections", { name, election_date: date });
}

function setStatus(service: LocalService, id: string, status: string) {
  return call<Election>(service, "PUT", `/v1/desktop/elections/${id}/status`, { status });
}

test("create, activate, search, mark, correct with a reason, close", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const voters = await seedVoters(service, VOTERS);
  const app = await openPages();
  const { page } = app;
  const searches: Request[] = [];
  const corrections: Request[] = [];
  page.on("request", (r) => {
    if (r.url().startsWith(`${service.baseUrl}/v1/desktop/voters?`)) searches.push(r);
    if (r.method() === "DELETE") corrections.push(r);
  });
  await openWorkspace(app, "election");

  await page.locator(".first-election").waitFor();
  expect(await page.getByLabel("Election date").inputValue()).toBe(new Date().toISOString().slice(0, 10));
  await shoot(app, "election-first");
  await page.getByLabel("Election name").fill("Spring vote");
  await page.getByLabel("Election date").fill("2026-05-01");
  await page.getByRole("button", { name: "Create election" }).click();

  await page.locator(".election-command").waitFor();
  expect(await page.locator(".first-election").count()).toBe(0);
  expect(await page.locator(".election-title > *").allTextContents()).toEqual(["draft", "Spring vote", "May 1, 2026"]);
  expect(await page.locator(".election-select option").allTextContents()).toEqual(["Spring vote · draft"]);
  expect(await page.locator(".command-actions button").allTextContents()).toEqual(["Activate election"]);
  expect(await page.locator(".desk-locked").textContent()).toBe("Activate election to mark");

  // one character: nothing is sent; then one search after the pause, for the selected election
  // (the page's clock stands still while the keys go in, and runs on only as the test says)
  const search = page.getByPlaceholder("Registration number or voter name");
  await stopClock(page);
  await search.fill("M");
  await page.getByText("Enter at least two characters").waitFor();
  await page.clock.runFor(1_000);
  expect(searches).toHaveLength(0);
  await search.pressSequentially("ensah");
  await page.clock.runFor(219);
  expect(searches).toHaveLength(0);
  await page.clock.runFor(1);
  await expect.poll(() => rowNames(page)).toEqual(["Akosua Mensah", "Kofi Ato Mensah"]);
  expect(searches).toHaveLength(1);
  await page.clock.resume();
  const [created] = (await call<{ items: Election[] }>(service, "GET", "/v1/desktop/elections")).items;
  expect(new URL(searches[0].url()).search).toBe(`?q=Mensah&election_id=${created.id}&page=1&page_size=12`);
  expect(await row(page, "Kofi").locator("small").textContent()).toBe(`${voters[1].regnum} · PA PA 2 · address not set`);
  expect(await row(page, "Kofi").locator(".voter-avatar").textContent()).toBe("KM");
  expect(await row(page, "Akosua").getByRole("button", { name: "Mark voted" }).isDisabled()).toBe(true);

  await page.getByRole("button", { name: "Activate election" }).click();
  await expect.poll(() => page.locator(".election-status").getAttribute("class")).toBe("election-status election-status--active");
  expect(await page.locator(".desk-locked").count()).toBe(0);
  expect(await page.locator(".command-actions button").allTextContents()).toEqual(["Close election"]);

  await row(page, "Akosua").getByRole("button", { name: "Mark voted" }).click();
  await expect.poll(() => row(page, "Akosua").locator(".marked-label").textContent()).toBe("Marked");
  expect(await cards(page)).toEqual(["3", "1", "2"]);
  expect(await page.locator(".turnout-percent strong").textContent()).toBe("33.3%");
  let turnout = await call<TurnoutSummary>(service, "GET", `/v1/desktop/elections/${created.id}/turnout`);
  expect(turnout.voted).toBe(1);
  expect(await areaRows(page)).toEqual(expectedAreas(turnout));
  expect(await areaRows(page)).toContain("PA Unassigned | 0 of 1 | 0.0%");
  await shoot(app, "election-desk");

  // The reason is asked in the browser's own prompt: cancel and an empty answer send nothing.
  const correct = row(page, "Akosua").getByRole("button", { name: "Correct" });
  const answers: (string | null)[] = [null, "", "ok", "Marked the wrong voter"];
  const prompts: string[] = [];
  page.on("dialog", (dialog) => {
    prompts.push(`${dialog.type()}: ${dialog.message()}`);
    const answer = answers.shift();
    void (answer === null || answer === undefined ? dialog.dismiss() : dialog.accept(answer));
  });
  await correct.click();
  await correct.click();
  await expect.poll(() => prompts.length).toBe(2);
  await settle(page);
  expect(prompts).toEqual(Array(2).fill("prompt: Why is this vote mark being corrected?"));
  expect(corrections).toHaveLength(0);

  await correct.click();
  await expect.poll(() => page.locator(".notice--error").textContent()).toBe("a correction reason is required");
  expect(await row(page, "Akosua").locator(".marked-label").count()).toBe(1);

  await correct.click();
  await expect.poll(() => row(page, "Akosua").getByRole("button", { name: "Mark voted" }).count()).toBe(1);
  expect(await page.locator(".notice--error").count()).toBe(0);
  expect(await cards(page)).toEqual(["3", "0", "3"]);
  expect(corrections.map((r) => r.postDataJSON())).toEqual([{ reason: "ok" }, { reason: "Marked the wrong voter" }]);

  await row(page, "Kofi").getByRole("button", { name: "Mark voted" }).click();
  await expect.poll(() => cards(page)).toEqual(["3", "1", "2"]);
  await page.getByRole("button", { name: "Close election" }).click();
  await expect.poll(() => page.locator(".command-actions button").allTextContents()).toEqual(["Activate election", "Reopen"]);
  expect(await page.locator(".election-select option").allTextContents()).toEqual(["Spring vote · closed"]);
  expect(await page.locator(".desk-locked").count()).toBe(1);
  expect(await cards(page)).toEqual(["3", "1", "2"]); // the turnout stays on screen
  expect(await row(page, "Kofi").getByRole("button", { name: "Correct" }).isDisabled()).toBe(true);
  expect(await row(page, "Akosua").getByRole("button", { name: "Mark voted" }).isDisabled()).toBe(true);
  turnout = await call<TurnoutSummary>(service, "GET", `/v1/desktop/elections/${created.id}/turnout`);
  expect(await areaRows(page)).toEqual(expectedAreas(turnout));
  await shoot(app, "election-closed");

  await page.getByRole("button", { name: "Reopen" }).click();
  await expect.poll(() => page.locator(".command-actions button").allTextContents()).toEqual(["Close election"]);
  expect(app.errors.filter((e) => !e.includes("status of 400"))).toEqual([]);
});

test("answers for an earlier search, turnout or election change nothing on screen", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const [akosua, , ama] = await seedVoters(service, VOTERS);
  const spring = await election(service, "Spring vote", "2026-05-01");
  const autumn = await election(service, "Autumn vote", "2026-10-01");
  await setStatus(service, autumn.id, "active");
  for (const voter of [akosua, ama]) await call(service, "POST", `/v1/desktop/elections/${autumn.id}/voters/${voter.id}/mark`);
  await setStatus(service, spring.id, "active"); // closes the autumn election

  const app = await openPages();
  const { page } = app;
  const held: Route[] = [];
  let holdNext: ((url: URL, method: string) => boolean) | null = null;
  await page.route(
    (url) => url.href.startsWith(service.baseUrl),
    (route) => {
      const request = route.request();
      if (holdNext?.(new URL(request.url()), request.method())) {
        holdNext = null;
        held.push(route);
        return;
      }
      return route.continue();
    },
  );
  const holdOnce = async (match: (url: URL, method: string) => boolean) => {
    const before = held.length;
    holdNext = match;
    return async () => {
      await expect.poll(() => held.length).toBe(before + 1);
      return held[before];
    };
  };

  await openWorkspace(app, "election");
  // the first load selects the active election
  await expect.poll(() => page.locator(".election-title h2").textContent()).toBe("Spring vote");
  expect(await page.locator(".election-select option").allTextContents()).toEqual(["Autumn vote · closed", "Spring vote · active"]);
  await expect.poll(() => cards(page)).toEqual(["3", "0", "3"]);
  const search = page.getByPlaceholder("Registration number or voter name");

  // an older search answering late
  const heldSearch = await holdOnce((url) => url.pathname === "/v1/desktop/voters" && url.searchParams.get("q") === "Mensah");
  await search.fill("Mensah");
  const staleSearch = await heldSearch();
  await search.fill("Owusu");
  await expect.poll(() => rowNames(page)).toEqual(["Ama Owusu"]);
  await staleSearch.continue();
  await answered(page, staleSearch.request());
  expect(await rowNames(page)).toEqual(["Ama Owusu"]);

  // switching elections while a mark is in flight
  await search.fill("Mensah");
  await expect.poll(() => rowNames(page)).toEqual(["Akosua Mensah", "Kofi Ato Mensah"]);
  const heldMark = await holdOnce((url, method) => method === "POST" && url.pathname.endsWith("/mark"));
  await row(page, "Kofi").getByRole("button", { name: "Mark voted" }).click();
  const mark = await heldMark();
  await page.locator(".election-select select").selectOption(autumn.id);
  await expect.poll(() => cards(page)).toEqual(["3", "2", "1"]);
  await expect.poll(() => row(page, "Akosua").locator(".marked-label").count()).toBe(1);
  await mark.continue();
  await answered(page, mark.request());
  expect(await cards(page)).toEqual(["3", "2", "1"]);
  expect(await page.locator(".election-title h2").textContent()).toBe("Autumn vote");
  expect(await row(page, "Kofi").getByRole("button", { name: "Mark voted" }).count()).toBe(1);
  expect(await page.locator(".notice--error").count()).toBe(0);
  await shoot(app, "election-switched");

  // a turnout read for an election no longer selected
  const heldTurnout = await holdOnce((url) => url.pathname === `/v1/desktop/elections/${spring.id}/turnout`);
  await page.locator(".election-select select").selectOption(spring.id);
  const staleTurnout = await heldTurnout();
  await page.locator(".election-select select").selectOption(autumn.id);
  await expect.poll(() => page.locator(".election-title h2").textContent()).toBe("Autumn vote");
  await staleTurnout.continue();
  await answered(page, staleTurnout.request());
  expect(await cards(page)).toEqual(["3", "2", "1"]);

  // back on the spring election, the mark that was in flight shows as the service has it
  await page.locator(".election-select select").selectOption(spring.id);
  await expect.poll(() => cards(page)).toEqual(["3", "1", "2"]);
  await expect.poll(() => row(page, "Kofi").locator(".marked-label").count()).toBe(1);
  expect(await row(page, "Akosua").getByRole("button", { name: "Mark voted" }).count()).toBe(1);
  expect(app.errors).toEqual([]);
});
