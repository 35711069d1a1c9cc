import { execFileSync } from "node:child_process";
import type { Page, Request } from "playwright-core";
import { join } from "node:path";
import type { Voter, VoterInput, VoterPage } from "../../src/api/types";
import { answered, call, expect, openWorkspace, paths, seedVoters, settle, setupWorkspace, stopClock, test, voterInput, type OpenPages } from "./harness";

// Debian's interpreter, which has the openpyxl package that the bootstrap installs.
const PYTHON = process.env.TOVANA_PYTHON ?? "/usr/bin/python3";

/** The query of every voter-list request the page makes, in order. */
function listRequests(app: OpenPages): URLSearchParams[] {
  const seen: URLSearchParams[] = [];
  app.page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.pathname === "/v1/desktop/voters" && r.method() === "GET") seen.push(url.searchParams);
  });
  return seen;
}

/** How the browser's own clear button of the search field is displayed (inside the field's shadow tree). */
async function searchCancelDisplay(page: Page): Promise<string> {
  type Node = { nodeId: number; attributes?: string[]; children?: Node[]; shadowRoots?: Node[] };
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const { root } = (await cdp.send("DOM.getDocument", { depth: -1, pierce: true })) as { root: Node };
  const find = (node: Node): Node | undefined =>
    node.attributes?.includes("-webkit-search-cancel-button")
      ? node
      : [...(node.children ?? []), ...(node.shadowRoots ?? [])].map(find).find(Boolean);
  const button = find(root);
  if (!button) return "absent";
  const { computedStyle } = await cdp.send("CSS.getComputedStyleForNode", { nodeId: button.nodeId });
  return computedStyle.find((p) => p.name === "display")!.value;
}

const rows = (app: OpenPages) => app.page.locator(".data-table tbody tr:not(.table-empty)");
const footer = (app: OpenPages) => app.page.locator(".pagination span").textContent();
const many = (n: number, extra: (i: number) => Partial<VoterInput> = () => ({})) =>
  Array.from({ length: n }, (_, i) => ({ lastName: `Voter ${String(i + 1).padStart(2, "0")}`, ...extra(i) }));

test("30 voters page as 25 + 5; a filter on page 2 goes back to page 1; clearing filters; the row texts", async ({ service, openPages }) => {
  await setupWorkspace(service);
  await seedVoters(service, [
    ...many(28, (i) => ({ pa: i < 10 ? "PA 2" : "PA 1" })),
    { firstName: "", lastName: "Quist", gender: "", birthDate: "", houseNo: "", street: "", pa: "", zone: "", vote_pref: "" },
    { firstName: "Zoë", lastName: "Ångström", birthDate: "1980-07-09", gender: "Female" },
  ]);
  const app = await openPages();
  const { page } = app;
  const requests = listRequests(app);
  await openWorkspace(app, "voters");

  await expect.poll(() => rows(app).count()).toBe(25);
  expect(await page.locator(".data-panel-head strong").textContent()).toBe("30 voters");
  expect(await page.locator(".data-panel-head small").textContent()).toBe("Complete active list");
  expect(await footer(app)).toBe("Page 1 of 2");
  expect(await page.getByRole("button", { name: "Previous page" }).isDisabled()).toBe(true);
  await app.screenshot("voters-list");
  // The list is ordered by last name, so this one is on page 1 and the accented one on page 2.
  const sparse = rows(app).filter({ hasText: "Quist" });
  expect(await sparse.locator("td").allTextContents()).toEqual(["R-0029", "QQuistGender not set", "—", "—", "—", "Not set", ""]);

  await page.getByRole("button", { name: "Next page" }).click();
  await expect.poll(() => footer(app)).toBe("Page 2 of 2");
  expect(await rows(app).count()).toBe(5);
  expect(await page.getByRole("button", { name: "Next page" }).isDisabled()).toBe(true);

  const accented = rows(app).filter({ hasText: "Zoë Ångström" });
  expect(await accented.locator(".person-cell > span").textContent()).toBe("ZÅ");
  const localDate = await page.evaluate(() => new Date("1980-07-09T00:00:00").toLocaleDateString());
  expect(await accented.locator(".person-cell small").textContent()).toBe(`Female · ${localDate}`);
  expect(await accented.getByRole("button", { name: "Review Zoë Ångström" }).getAttribute("title")).toBe("Review voter");

  await page.getByLabel("Polling area").selectOption("PA 2");
  await expect.poll(() => page.locator(".data-panel-head strong").textContent()).toBe("10 voters");
  const last = requests.at(-1)!;
  expect([last.get("page"), last.get("pa")]).toEqual(["1", "PA 2"]);
  expect(await footer(app)).toBe("Page 1 of 1");
  expect(await page.locator(".data-panel-head small").textContent()).toBe("Filtered result");

  await page.getByRole("button", { name: "Clear filters" }).click();
  await expect.poll(() => page.locator(".data-panel-head strong").textContent()).toBe("30 voters");
  expect(await page.getByLabel("Polling area").inputValue()).toBe("");
  expect(await page.getByRole("button", { name: "Clear filters" }).count()).toBe(0);
  expect(app.errors).toEqual([]);
});

test("typing a search sends one request after the pause; clearing it reloads at once; no match says so", async ({ service, openPages }) => {
  await setupWorkspace(service);
  await seedVoters(service, [{ lastName: "Smith" }, { lastName: "Smithers" }, { lastName: "Osei" }]);
  const app = await openPages();
  const { page } = app;
  const requests = listRequests(app);
  await openWorkspace(app, "voters");
  await expect.poll(() => rows(app).count()).toBe(3);
  const before = requests.length;

  // The page's clock stands still while the keys go in: one request, once the pause has passed.
  await stopClock(page);
  await page.getByLabel("Search voters").pressSequentially("smi");
  await page.clock.runFor(249);
  expect(requests.slice(before)).toEqual([]);
  await page.clock.runFor(1);
  await expect.poll(() => rows(app).count()).toBe(2);
  expect(requests.slice(before).map((q) => q.get("q"))).toEqual(["smi"]);
  await page.clock.resume();

  await page.getByRole("button", { name: "Clear search" }).click();
  await expect.poll(() => rows(app).count()).toBe(3);
  expect(requests.slice(before).map((q) => q.get("q"))).toEqual(["smi", null]);

  await page.getByLabel("Search voters").fill("nobody");
  await expect.poll(() => page.locator(".table-empty").textContent()).toBe("No voters match these filters.");
  expect(await footer(app)).toBe("Page 1 of 1");
  expect(await page.getByRole("button", { name: "Next page" }).isDisabled()).toBe(true);
  expect(await page.getByRole("button", { name: "Previous page" }).isDisabled()).toBe(true);
});

test("the search box shows one clear button and one ring; a page count of thousands in the user's number form", async ({ service, openPages }) => {
  await setupWorkspace(service);
  await seedVoters(service, [{ lastName: "Smith" }]);
  const app = await openPages();
  const { page } = app;
  // The service's answer says 100,000 voters: 4,000 pages of 25.
  await page.route(`${service.baseUrl}/v1/desktop/voters?*`, async (route) => {
    const answer = (await (await route.fetch()).json()) as VoterPage;
    await route.fulfill({ json: { ...answer, total: 100_000 } });
  });
  await openWorkspace(app, "voters");
  const expected = await page.evaluate(() => `Page 1 of ${(4000).toLocaleString()}`);
  await expect.poll(() => footer(app)).toBe(expected);

  const search = page.getByLabel("Search voters");
  await search.fill("Smi");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Tab");
  const drawn = await search.evaluate((input) => {
    const rings: string[] = [];
    for (let el: Element | null = input; el && !el.classList.contains("filter-bar"); el = el.parentElement) {
      const style = getComputedStyle(el);
      if (style.outlineStyle !== "none" || style.boxShadow !== "none") rings.push(el.className || el.tagName);
    }
    return rings;
  });
  expect(drawn).toEqual(["search-control"]);
  expect(await searchCancelDisplay(page)).toBe("none");
  expect(await page.getByRole("button", { name: "Clear search" }).count()).toBe(1);
  await page.locator(".filter-bar").screenshot({ path: `${paths.screenshots}/voters-search-focused.png` });
  // The typed search's own request may still be on its way through the route when the page closes.
  await page.unrouteAll({ behavior: "ignoreErrors" });
});

test("rapid paging ends on the last page asked for, even when an older page answers last", async ({ service, openPages }) => {
  await setupWorkspace(service);
  await seedVoters(service, many(55));
  const app = await openPages();
  const { page } = app;
  await openWorkspace(app, "voters");
  await expect.poll(() => footer(app)).toBe("Page 1 of 3");

  // Page 2's answer is held until page 3's has been shown.
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  let heldPage2: Request | undefined;
  await page.route(/\/v1\/desktop\/voters\?.*page=2/, async (route) => {
    heldPage2 = route.request();
    await held;
    await route.continue();
  });
  const next = page.getByRole("button", { name: "Next page" });
  await next.click();
  await next.click();
  await expect.poll(() => footer(app)).toBe("Page 3 of 3");
  release();
  await answered(page, heldPage2!);
  expect(await footer(app)).toBe("Page 3 of 3");
  expect(await rows(app).count()).toBe(5);
  expect(await rows(app).first().locator("td").first().textContent()).toBe("R-0051");
});

test("the editor adds a voter with all 21 fields, refuses a used number in the open drawer, and edits on double-click", async ({ service, openPages }) => {
  await setupWorkspace(service);
  await seedVoters(service, [{ lastName: "Mensah", pa: "PA 1" }]);
  const app = await openPages();
  const { page } = app;
  await openWorkspace(app, "voters");
  await expect.poll(() => rows(app).count()).toBe(1);

  await page.getByRole("button", { name: "Add voter" }).first().click();
  const drawer = page.getByRole("dialog", { name: "Add voter" });
  expect(await drawer.locator(".eyebrow").textContent()).toBe("New record");
  expect(await drawer.locator("legend").allTextContents()).toEqual(["Identity", "Electoral placement", "Contact and address"]);
  const form: VoterInput = voterInput({
    regnum: "NEW-77",
    regDate: "2025-03-04",
    pa: "PA 9",
    division: "East",
    lastName: "Boateng",
    firstName: "Kwame",
    middleName: "Yaw",
    otherName: "KB",
    houseNo: "7",
    street: "Harbour Lane",
    dStreet: "Lane 2",
    birthDate: "1990-01-31",
    age: 35,
    doc_type: "Passport",
    occupation: "Fisher",
    workplace: "Harbour",
    gender: "Male",
    vote_pref: "Party B",
    tel: "0244000000",
    zone: "Coast",
    street_capt: "Ama",
  });
  const labels: Record<keyof VoterInput, string> = {
    regnum: "Registration number",
    regDate: "Registration date",
    firstName: "First name",
    lastName: "Last name",
    middleName: "Middle name",
    otherName: "Other name",
    birthDate: "Birth date",
    age: "Age",
    gender: "Gender",
    pa: "Polling area",
    division: "Division",
    zone: "Zone",
    vote_pref: "Vote preference",
    street_capt: "Street captain",
    houseNo: "House number",
    street: "Street",
    dStreet: "District street",
    tel: "Telephone",
    occupation: "Occupation",
    workplace: "Workplace",
    doc_type: "Document type",
  };
  for (const [key, label] of Object.entries(labels) as [keyof VoterInput, string][]) {
    await drawer.getByLabel(label, { exact: true }).fill(String(form[key]));
  }
  await app.screenshot("voter-drawer");
  await drawer.getByRole("button", { name: "Add voter" }).click();
  await expect.poll(() => drawer.count()).toBe(0);
  await expect.poll(() => rows(app).count()).toBe(2);

  const stored = await call<VoterPage>(service, "GET", "/v1/desktop/voters?q=NEW-77");
  const saved = stored.items[0]!;
  expect(Object.fromEntries(Object.keys(labels).map((k) => [k, saved[k as keyof Voter]]))).toEqual(form);
  // The option lists are read again after the save.
  await expect.poll(() => page.getByLabel("Polling area").locator("option").allTextContents()).toEqual(["All", "PA 1", "PA 9"]);

  await page.getByRole("button", { name: "Add voter" }).first().click();
  const again = page.getByRole("dialog", { name: "Add voter" });
  await again.getByLabel("Registration number").fill("new-77");
  await again.getByLabel("Last name").fill("Copy");
  await again.getByRole("button", { name: "Add voter" }).click();
  await expect.poll(() => again.getByRole("alert").textContent()).toBe("a voter with this registration number already exists");
  expect(await again.getByLabel("Last name").inputValue()).toBe("Copy");
  await again.getByRole("button", { name: "Cancel" }).click();
  expect(await page.getByRole("dialog").count()).toBe(0);

  await rows(app).filter({ hasText: "Kwame Yaw Boateng" }).dblclick();
  const edit = page.getByRole("dialog", { name: "Edit voter" });
  expect(await edit.locator("h2").textContent()).toBe("Kwame Yaw Boateng");
  expect(await edit.locator(".record-drawer-head small").textContent()).toBe("NEW-77");
  expect(await edit.getByLabel("Street", { exact: true }).inputValue()).toBe("Harbour Lane");
  await edit.getByLabel("Age").fill("");
  await edit.getByRole("button", { name: "Save changes" }).click();
  await expect.poll(() => edit.count()).toBe(0);
  const edited = await call<Voter>(service, "GET", `/v1/desktop/voters/${saved.id}`);
  expect([edited.age, edited.street]).toEqual([0, "Harbour Lane"]);

  await page.getByRole("button", { name: "Review Kwame Yaw Boateng" }).click();
  await page.getByRole("button", { name: "Close voter editor" }).click({ position: { x: 10, y: 10 } });
  expect(await page.getByRole("dialog").count()).toBe(0);
  expect(app.errors.filter((e) => !e.includes("status of 400"))).toEqual([]);
});

test("the export saves the filtered list as a workbook with the 21 columns; a failed export shows the service's text", async ({ service, openPages, tempDir }) => {
  await setupWorkspace(service);
  await seedVoters(service, [{ pa: "PA 1" }, { pa: "PA 2" }, { pa: "PA 2" }]);
  const app = await openPages({ dialogs: { save: ["voters.xlsx", null] } });
  const { page } = app;
  await openWorkspace(app, "voters");
  await page.getByLabel("Polling area").selectOption("PA 2");
  await expect.poll(() => rows(app).count()).toBe(2);

  await page.getByRole("button", { name: "Export Excel" }).click();
  const file = join(tempDir, "files", "voters.xlsx");
  const read = () =>
    execFileSync(PYTHON, [
      "-c",
      "import json,sys,openpyxl\nws=openpyxl.load_workbook(sys.argv[1]).active\nprint(json.dumps([[c.value for c in r] for r in ws.iter_rows()]))",
      file,
    ], { stdio: ["ignore", "pipe", "ignore"] }).toString();
  await expect.poll(() => { try { return JSON.parse(read()).length; } catch { return 0; } }).toBe(3);
  const sheet = JSON.parse(read()) as unknown[][];
  expect(sheet[0]).toEqual([
    "regnum", "regDate", "pa", "division", "lastName", "firstName", "middleName", "otherName", "houseNo", "street",
    "dStreet", "birthDate", "age", "doc_type", "occupation", "workplace", "gender", "vote_pref", "tel", "zone", "street_capt",
  ]);
  expect(sheet.slice(1).map((row) => row[2])).toEqual(["PA 2", "PA 2"]);
  const save = (await app.invokes()).find((i) => i.command === "plugin:dialog|save");
  expect((save?.args as { options?: { defaultPath?: string } })?.options?.defaultPath).toBe("tovana-voters.xlsx");

  // A cancelled dialog shows nothing.
  const saves = async () => (await app.invokes()).filter((i) => i.command === "plugin:dialog|save").length;
  const savesBefore = await saves();
  await page.getByRole("button", { name: "Export Excel" }).click();
  await expect.poll(saves).toBe(savesBefore + 1);
  await settle(page);
  expect(await page.locator(".voters-page > .notice").count()).toBe(0);

  await page.route("**/v1/desktop/voters/export.xlsx*", (route) =>
    route.fulfill({ status: 423, json: { code: "VAULT_LOCKED", error: "workspace is locked" } }),
  );
  await page.getByRole("button", { name: "Export Excel" }).click();
  await expect.poll(() => page.locator(".voters-page > .notice--error").textContent()).toBe("workspace is locked");
});
