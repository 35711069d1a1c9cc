import { readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import type { Page, Route } from "playwright-core";
import type { ImportJob, VoterPage } from "../../src/api/types";
import { POLL_INTERVAL_MS } from "../../src/screens/imports/importJob";
import { announcements, answered, call, expect, openWorkspace, paths, settle, setupWorkspace, test, type OpenPages } from "./harness";
import { VOTER_HEADER, importOverHttp, readWorkbook, voterRows, writeWorkbook } from "./workbooks";

/** Runs the page's clock on past three polling intervals, so that a job still followed would have
 *  asked for another reading, and lets the page take in what came of it. */
async function pollsPassed(page: Page) {
  await page.clock.runFor(3 * POLL_INTERVAL_MS);
  await settle(page);
}

const VOTER_COLUMNS = [
  "regnum", "regDate", "pa", "division", "lastName", "firstName", "middleName", "otherName", "houseNo", "street", "dStreet",
  "birthDate", "age", "doc_type", "occupation", "workplace", "gender", "vote_pref", "tel", "zone", "street_capt",
];

test("three voters import to Completed; a re-import with skip shows the row notes; the history lists the newest first", async ({ service, tempDir, openPages }) => {
  await setupWorkspace(service);
  const first = join(tempDir, "voters.xlsx");
  const again = join(tempDir, "again.xlsx");
  await writeWorkbook(first, [VOTER_HEADER, ...voterRows(3)]);
  await writeWorkbook(again, [VOTER_HEADER, ...voterRows(3)]);

  const app = await openPages();
  const { page } = app;
  await openWorkspace(app, "imports");
  await page.getByText("No imports yet").waitFor();
  const submit = page.getByRole("button", { name: "Process workbook" });
  expect(await submit.isDisabled()).toBe(true);

  await page.setInputFiles("#import-file", first);
  const size = (await readFile(first)).length;
  expect(await page.locator(".file-drop.is-selected").innerText()).toBe(`voters.xlsx\n${(size / 1024).toFixed(1)} KB selected`);
  await submit.click();
  await expect.poll(() => page.locator(".job-result .status-chip").textContent()).toBe("Completed");
  expect(await page.locator(".result-metric").allInnerTexts()).toEqual(["INSERTED\n3", "UPDATED\n0", "SKIPPED\n0", "NEEDS REVIEW\n0"]);
  expect(await page.locator(".success-note").textContent()).toBe("Every processed row completed without an error.");
  // the chooser is empty again, so the same file can be picked once more
  expect(await page.locator(".file-drop").innerText()).toBe("Choose an XLSX workbook\nUse the Tovana template columns for the clearest results.");
  expect(await submit.isDisabled()).toBe(true);
  expect((await call<VoterPage>(service, "GET", "/v1/desktop/voters")).total).toBe(3);

  await page.setInputFiles("#import-file", again);
  await submit.click();
  await expect.poll(() => page.locator(".job-result h2").textContent()).toBe("again.xlsx");
  await expect.poll(() => page.locator(".job-result .status-chip").textContent()).toBe("Completed");
  expect(await page.locator(".issue-list header").innerText()).toBe("Row notes\n3 shown");
  expect(await issueRows(page, ".issue-row.issue-row--warning")).toEqual(
    [2, 3, 4].map((row) => [`Row ${row}`, `W-00${row - 1}`, "Existing voter kept because Skip existing was selected."]),
  );
  expect(await page.locator(".result-metric").nth(2).innerText()).toBe("SKIPPED\n3");
  expect(await page.locator(".success-note").count()).toBe(0);

  // the history was read again when each job ended: newest first, with inserted + updated
  await expect.poll(() => page.locator(".history-row strong").allTextContents()).toEqual(["again.xlsx", "voters.xlsx"]);
  expect(await page.locator(".history-row b").allTextContents()).toEqual(["0", "3"]);
  expect(await page.locator(".history-row .job-state").first().getAttribute("class")).toBe("job-state job-state--completed");
  expect(await page.locator(".history-row small").first().textContent()).toMatch(/^supplementary · /);
  // the start time is never split across lines ("AM" alone on the next one)
  const timeLines = await page.locator(".history-row small").first().evaluate((small) => {
    const walker = document.createTreeWalker(small, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!/\d:\d\d/.test(node.textContent!)) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    }
    return 0;
  });
  expect(timeLines).toBe(1);

  await shoot(app, "imports-result");
  // a finished job opened from the history is shown without polling it
  await page.clock.install();
  const reads: string[] = [];
  page.on("request", (r) => r.url().includes("/v1/desktop/imports/") && reads.push(r.url()));
  await page.locator(".history-row").nth(1).click();
  await expect.poll(() => page.locator(".job-result h2").textContent()).toBe("voters.xlsx");
  await pollsPassed(page);
  expect(reads).toHaveLength(1);
  expect(app.errors).toEqual([]);
});

test("refused workbooks: no registration column, not a workbook, not .xlsx", async ({ service, tempDir, openPages }) => {
  await setupWorkspace(service);
  const noRegnum = join(tempDir, "no-regnum.xlsx");
  await writeWorkbook(noRegnum, [["lastName", "firstName"], ["Mensah", "Akosua"]]);
  const notBook = join(tempDir, "notes.xlsx");
  await writeFile(notBook, "this is plain text, not a workbook");
  const csv = join(tempDir, "list.csv");
  await writeFile(csv, "regnum\nR-1\n");

  const app = await openPages();
  const { page } = app;
  await openWorkspace(app, "imports");
  const submit = page.getByRole("button", { name: "Process workbook" });

  await page.setInputFiles("#import-file", noRegnum);
  await submit.click();
  await expect.poll(() => page.locator(".job-result .status-chip").textContent()).toBe("Could not process");
  expect(await page.locator(".job-result .status-chip").getAttribute("class")).toBe("status-chip status-chip--failed");
  expect(await issueRows(page)).toEqual([["Row 1", "regnum", "The regnum column is required."]]);
  await shoot(app, "imports-failed");

  await page.setInputFiles("#import-file", notBook);
  await submit.click();
  await expect.poll(() => page.locator(".job-result h2").textContent()).toBe("notes.xlsx");
  await expect.poll(() => page.locator(".job-result .status-chip").textContent()).toBe("Could not process");
  expect(await page.locator(".issue-row").count()).toBe(0);
  expect(await page.locator(".success-note").count()).toBe(0);

  // refused by the service at upload: its text in the notice, the file stays chosen
  await page.setInputFiles("#import-file", csv);
  await submit.click();
  await expect.poll(() => page.locator(".notice--error").textContent()).toBe("select an XLSX workbook");
  expect(await page.locator(".file-drop strong").textContent()).toBe("list.csv");
  // the close button ends the notice, whatever the length of the text
  const [notice, dismiss] = await Promise.all([page.locator(".notice--error").boundingBox(), page.getByRole("button", { name: "Dismiss" }).boundingBox()]);
  expect(notice!.x + notice!.width - (dismiss!.x + dismiss!.width)).toBeLessThanOrEqual(14);
  await page.getByRole("button", { name: "Dismiss" }).click();
  expect(await page.locator(".notice--error").count()).toBe(0);

  // a history entry the service cannot read: its text, and the job shown stays
  await page.route(`${service.baseUrl}/v1/desktop/imports/*`, (route) =>
    route.fulfill({ status: 404, json: { code: "IMPORT_NOT_FOUND", error: "import was not found" } }),
  );
  await page.locator(".history-row").last().click();
  await expect.poll(() => page.locator(".notice--error").textContent()).toBe("import was not found");
  expect(await page.locator(".job-result h2").textContent()).toBe("notes.xlsx");
  // the browser logs the refused requests' status; nothing else went wrong
  expect(app.errors.filter((e) => !/status of 40[04]/.test(e))).toEqual([]);
});

test("the template is saved through the desktop program and opens with openpyxl; a cancel is no failure", async ({ service, tempDir, openPages }) => {
  await setupWorkspace(service);
  const app = await openPages({ dialogs: { save: ["template.xlsx", null, "template.xls"] } });
  const { page } = app;
  await openWorkspace(app, "imports");
  const download = page.getByRole("button", { name: "Download template" });

  await download.click();
  await expect.poll(async () => (await app.commands()).filter((c) => c === "save_xlsx").length).toBe(1);
  const sheets = await readWorkbook(join(tempDir, "files", "template.xlsx"));
  const first = Object.values(sheets).find((rows) => rows[0]?.[0] === "regnum");
  expect(first?.[0]).toEqual(VOTER_COLUMNS);
  const saves = (await app.invokes()).filter((i) => i.command === "plugin:dialog|save");
  expect(saves[0].args).toEqual({
    options: { defaultPath: "tovana-voter-import-template.xlsx", filters: [{ name: "Excel workbook", extensions: ["xlsx"] }] },
  });

  await download.click(); // cancelled
  await expect.poll(async () => (await app.commands()).filter((c) => c === "plugin:dialog|save").length).toBe(2);
  expect(await page.locator(".notice--error").count()).toBe(0);

  // the desktop program refuses the path with a plain text: the page shows its own sentence
  await download.click();
  await expect.poll(() => page.locator(".notice--error").textContent()).toBe("The template could not be saved.");
  expect(app.errors).toEqual([]);
});

test("a running job is polled one reading at a time until it ends; an answer for another job is dropped", async ({ service, tempDir, openPages }) => {
  await setupWorkspace(service);
  const first = await importOverHttp(service, "first.xlsx", await workbookBytes(tempDir, "first.xlsx", voterRows(3)));
  const second = await importOverHttp(service, "second.xlsx", await workbookBytes(tempDir, "second.xlsx", voterRows(2, 10)));
  expect([first.status, second.status]).toEqual(["completed", "completed"]);

  const app = await openPages();
  const { page } = app;
  await page.clock.install();
  const jobUrl = `${service.baseUrl}/v1/desktop/imports/${first.id}`;
  // The first job reads as still processing for its first answers; each answer takes longer than
  // the polling interval, so readings asked on a fixed clock would overlap.
  let processingAnswers = 3;
  let reads = 0;
  let inFlight = 0;
  let mostInFlight = 0;
  let hold: ((route: Route) => void) | null = null;
  await page.route(jobUrl, async (route) => {
    reads += 1;
    inFlight += 1;
    mostInFlight = Math.max(mostInFlight, inFlight);
    const answer = await route.fetch();
    const job = (await answer.json()) as ImportJob;
    if (hold) {
      const release = hold;
      hold = null;
      release(route);
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 450));
    inFlight -= 1;
    if (processingAnswers > 0) {
      processingAnswers -= 1;
      const { completed_at: _done, ...running } = job;
      return route.fulfill({ json: { ...running, status: "processing", processed_rows: 1, inserted_rows: 0 } });
    }
    return route.fulfill({ response: answer });
  });
  let historyReads = 0;
  page.on("request", (r) => r.url() === `${service.baseUrl}/v1/desktop/imports` && (historyReads += 1));

  await openWorkspace(app, "imports");
  await page.locator(".history-row").nth(1).click();
  await expect.poll(() => page.locator(".job-result .status-chip").textContent()).toBe("Processing");
  expect(await page.locator(".job-progress").innerText()).toBe("Processing locally\n33%\n1 of 3 rows checked");
  // told as a progress bar; the end of the job arrives as a new element of the status region
  const bar = page.getByRole("progressbar", { name: "Import progress" });
  expect(await bar.evaluate((i) => [i.getAttribute("aria-valuenow"), i.getAttribute("aria-valuetext")])).toEqual(["33", "33 %, 1 of 3 rows"]);
  const said = await announcements(page.locator(".job-result").getByRole("status"));
  await expect.poll(() => page.locator(".job-result .status-chip").textContent()).toBe("Completed");
  expect(await said()).toEqual(["Completed"]);
  expect(await page.locator(".job-progress").count()).toBe(0);
  await pollsPassed(page);
  expect(reads).toBe(4); // the opening read, two more processing answers, the final one; then no more
  expect(mostInFlight).toBe(1);
  expect(historyReads).toBe(2); // on showing the page and when the followed job ended

  // A reading of the first job is held while the clerk opens the second one.
  processingAnswers = 1;
  let held: Route | null = null;
  await page.locator(".history-row").nth(1).click();
  await expect.poll(() => page.locator(".job-result .status-chip").textContent()).toBe("Processing");
  hold = (route) => (held = route);
  await expect.poll(() => held !== null).toBe(true);
  await page.locator(".history-row").nth(0).click();
  await expect.poll(() => page.locator(".job-result h2").textContent()).toBe("second.xlsx");
  const readsBefore = reads;
  await held!.fulfill({ json: { ...first, status: "processing", processed_rows: 2 } });
  await answered(page, held!.request());
  await pollsPassed(page);
  expect(await page.locator(".job-result h2").textContent()).toBe("second.xlsx");
  expect(await page.locator(".job-result .status-chip").textContent()).toBe("Completed");
  expect(reads).toBe(readsBefore);

  // a job that never ends is polled while it is shown, and leaving the page stops that
  processingAnswers = Number.MAX_SAFE_INTEGER;
  await page.locator(".history-row").nth(1).click();
  await expect.poll(() => page.locator(".job-result .status-chip").textContent()).toBe("Processing");
  await shoot(app, "imports-processing");
  await openWorkspace(app, "overview");
  const readsWhenLeft = reads;
  await pollsPassed(page);
  expect(reads).toBe(readsWhenLeft);
  await openWorkspace(app, "imports");
  await page.locator(".history-row").first().waitFor();
  expect(await page.locator(".job-result").count()).toBe(0);
  expect(app.errors).toEqual([]);
});

test("a large import's progress comes into view at 1280x800 when it starts and its result when it ends; the bar never goes back", async ({ service, tempDir, openPages }) => {
  await setupWorkspace(service);
  const file = join(tempDir, "register.xlsx");
  await writeWorkbook(file, [VOTER_HEADER, ...voterRows(3), voterRows(1)[0]]);
  const app = await openPages({ width: 1280, height: 800 });
  const { page } = app;
  // The readings of a 100,000-row job: validation before and after the rows are counted (when the
  // write pass's count starts again), then the write pass; the service's own final answer ends it.
  const readings: Partial<ImportJob>[] = [
    { status: "validating", total_rows: 0, processed_rows: 0 },
    { status: "validating", total_rows: 100_000, processed_rows: 0 },
    { status: "processing", total_rows: 100_000, processed_rows: 4_000 },
    { status: "processing", total_rows: 100_000, processed_rows: 61_000 },
  ];
  await page.route(
    (url) => /^\/v1\/desktop\/imports\/[\w-]+$/.test(url.pathname) && !url.pathname.endsWith(".xlsx"),
    async (route) => {
      const answer = await route.fetch();
      await new Promise((resolve) => setTimeout(resolve, 150));
      const next = readings.shift();
      const { completed_at: done, ...job } = (await answer.json()) as ImportJob;
      if (next) return route.fulfill({ json: { ...job, ...next } });
      // the end, with as many row notes as the service sends at most
      const [note] = job.issues ?? [];
      const notes = Array.from({ length: 499 }, (_, i) => ({ ...note, id: `note-${i}`, row_number: i + 6 }));
      return route.fulfill({ json: { ...job, completed_at: done, issues: [note, ...notes] } });
    },
  );
  await openWorkspace(app, "imports");
  await page.evaluate(() => {
    const seen: string[] = [];
    const told: string[] = [];
    Object.assign(window, { seen, told });
    new MutationObserver(() => {
      const shown = document.querySelector(".job-progress span")?.textContent;
      if (shown && seen.at(-1) !== shown) seen.push(shown);
      const text = document.querySelector("[role=progressbar]")?.getAttribute("aria-valuetext");
      if (text && told.at(-1) !== text) told.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });

  await page.setInputFiles("#import-file", file);
  await page.getByRole("button", { name: "Process workbook" }).click();
  const inWindow = (selector: string) =>
    page.locator(selector).evaluate((element) => {
      const box = element.getBoundingClientRect();
      return box.top >= 78 && box.bottom <= window.innerHeight; // below the sticky top bar
    });
  await page.locator(".job-progress").waitFor();
  await expect.poll(() => inWindow(".job-progress")).toBe(true);
  await app.page.screenshot({ path: join(paths.screenshots, "imports-progress-in-view.png") });
  await expect.poll(() => page.locator(".job-result .status-chip").textContent()).toBe("Completed with notes");
  await expect.poll(() => inWindow(".job-result > header")).toBe(true);
  expect(await inWindow(".job-result .result-metrics")).toBe(true);

  const seen = await page.evaluate(() => (window as unknown as { seen: string[] }).seen.map((text) => parseInt(text, 10)));
  expect(seen).toEqual([8, 61]); // 0 % and 4 % would be a step back
  expect(await page.evaluate(() => (window as unknown as { told: string[] }).told)).toContain("61 %, 61,000 of 100,000 rows");
  // the row notes are read on request, not announced: no live region holds them
  expect(await issueRows(page)).toHaveLength(500);
  expect(await page.locator(".issue-row").first().evaluate((row) => row.closest("[aria-live], [role=status], [role=alert], [role=log]"))).toBeNull();
  expect(await page.locator(".job-result").getByRole("status").textContent()).toBe("Completed with notes");
}, 60_000);

async function shoot(app: OpenPages, name: string) {
  await app.page.evaluate(() => window.scrollTo(0, 0));
  await app.screenshot(name);
}

/** Each row note as its parts: the row, what it is headed by, the message. */
function issueRows(page: Page, selector = ".issue-row") {
  return page.locator(selector).evaluateAll((rows) => rows.map((row) => Array.from(row.children, (part) => part.textContent)));
}

async function workbookBytes(dir: string, name: string, rows: (string | number)[][]): Promise<Buffer> {
  const path = join(dir, name);
  await writeWorkbook(path, [VOTER_HEADER, ...rows]);
  return readFile(path);
}
