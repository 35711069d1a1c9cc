// Use without a mouse or without sight: where focus goes after an action, drawers that behave as
// dialogs, and what the status regions say.
import { join } from "node:path";
import type { Locator } from "playwright-core";
import type { Election } from "../../src/api/types";
import {
  announcements,
  call,
  coveringPart,
  expect,
  focused,
  narrowSidebarClosed,
  openWorkspace,
  paths,
  seedVoters,
  setupWorkspace,
  test,
  type WorkspacePage,
} from "./harness";

const isFocused = (target: Locator) => target.evaluate((element) => element === document.activeElement);
const focusedIn = (scope: Locator) => scope.evaluate((box) => box.contains(document.activeElement));

test("election day by keyboard alone: after a mark or correction focus is back in the search with its text selected; a stray Enter corrects nothing", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const voters = await seedVoters(service, [
    { lastName: "Mensah", firstName: "Akosua", pa: "1" },
    { lastName: "Mensah", firstName: "Kofi", pa: "2" },
    { lastName: "Owusu", firstName: "Ama", pa: "2" },
  ]);
  const vote = await call<Election>(service, "POST", "/v1/desktop/elections", { name: "Spring vote", election_date: "2026-05-01" });
  await call(service, "PUT", `/v1/desktop/elections/${vote.id}/status`, { status: "active" });
  const app = await openPages();
  const { page } = app;
  const prompts: string[] = [];
  page.on("dialog", (dialog) => {
    prompts.push(dialog.message());
    void dialog.accept(dialog.message().startsWith("Why") ? "Marked the wrong voter" : "");
  });
  await openWorkspace(app, "election");
  const status = page.locator(".election-desk").getByRole("status");
  expect(await status.count()).toBe(1);
  // each message arrives as a new element of the region, the one it replaces gone
  const said = await announcements(status);
  const announced = async (text: string) => {
    await expect.poll(() => status.textContent()).toBe(text);
    expect((await said()).at(-1)).toBe(text);
    expect(await status.evaluate((box) => box.childElementCount)).toBe(1);
  };
  const search = page.getByPlaceholder("Registration number or voter name");
  // the search holds the focus with all of its text selected, so the next number replaces it
  const searchReady = (text: string) =>
    expect
      .poll(() => search.evaluate((box: HTMLInputElement) => box === document.activeElement && box.selectionStart === 0 && box.selectionEnd === box.value.length && box.value))
      .toBe(text);
  const turnoutVoted = async () => (await call<{ voted: number }>(service, "GET", `/v1/desktop/elections/${vote.id}/turnout`)).voted;

  // opening the desk puts the focus in its search
  await expect.poll(() => focused(page)).toBe("input Registration number or voter name");
  await page.keyboard.type(voters[0].regnum);
  await announced("1 voter found");
  await page.keyboard.press("Tab");
  expect(await focused(page)).toBe("button Mark voted");
  await page.keyboard.press("Enter");
  await announced("Marked voted: Akosua Mensah. Turnout 33.3%.");
  await searchReady(voters[0].regnum);
  // the habit's second Enter, then the next voter's number typed over the last and Enter again: nothing undone
  await page.keyboard.press("Enter");
  await page.keyboard.type(voters[1].regnum);
  await page.keyboard.press("Enter");
  await announced("1 voter found");
  expect(prompts).toEqual([]);
  expect(await turnoutVoted()).toBe(1);
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await announced("Marked voted: Kofi Mensah. Turnout 66.7%.");
  await searchReady(voters[1].regnum);

  // a correction is asked for on purpose; afterwards focus goes back to the search too, never to "Mark voted"
  await page.keyboard.press("Tab");
  expect(await focused(page)).toBe("button Correct");
  await page.keyboard.press("Enter");
  await announced("Mark corrected: Kofi Mensah. Turnout 33.3%.");
  await searchReady(voters[1].regnum);
  expect(prompts).toEqual(["Why is this vote mark being corrected?"]);
  await page.keyboard.press("Enter");
  expect(await turnoutVoted()).toBe(1);

  await search.fill("Nobody");
  await announced("0 voters found");
  await search.fill("Owusu");
  await announced("1 voter found");
  // the same count again is said again
  const before = (await said()).length;
  await search.fill("Owus");
  await expect.poll(async () => (await said()).length).toBe(before + 1);
  expect((await said()).at(-1)).toBe("1 voter found");
  expect(app.errors).toEqual([]);
});

const DRAWERS: { name: string; page: WorkspacePage; width?: number; opener: string; dialog: string; first: string }[] = [
  { name: "voter editor", page: "voters", opener: "Add voter", dialog: "Add voter", first: "input Registration number" },
  { name: "cloud connect drawer", page: "cloud", opener: "Connect existing", dialog: "Connect Tovana Cloud", first: "input Workspace name" },
  { name: "narrow sidebar", page: "overview", width: 800, opener: "Open navigation", dialog: "Navigation", first: "button Overview" },
];

for (const drawer of DRAWERS) {
  test(`the ${drawer.name} is a dialog: focus moves in, Tab stays inside, Escape closes, focus returns`, async ({ service, openPages }) => {
    await setupWorkspace(service);
    const app = await openPages({ width: drawer.width });
    const { page } = app;
    if (drawer.width) await page.locator(".app-shell").waitFor();
    else await openWorkspace(app, drawer.page);
    const opener = page.getByRole("button", { name: drawer.opener, exact: true }).first();
    await opener.focus();
    await page.keyboard.press("Enter");

    const dialog = page.getByRole("dialog", { name: drawer.dialog });
    await dialog.waitFor();
    expect(await dialog.evaluate((box) => [box.tagName, box.getAttribute("aria-modal")])).toEqual(["DIV", "true"]);
    await expect.poll(() => focused(page)).toBe(drawer.first);
    for (const key of [...Array(30).fill("Tab"), ...Array(8).fill("Shift+Tab")]) {
      await page.keyboard.press(key);
      expect(await focusedIn(dialog)).toBe(true);
    }
    // typed text does not keep Escape from closing
    if (drawer.first.startsWith("input")) await page.keyboard.type("Typed");
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await focused(page)).toBe(`button ${drawer.opener}`);
    expect(await opener.evaluate((button) => button === document.activeElement)).toBe(true);
  });
}

test.for([1280, 680])("at %i px the voter table and its rows come into view below the top bar, also when the editor closes", async (width, { service, openPages }) => {
  await setupWorkspace(service);
  await seedVoters(service, Array.from({ length: 25 }, (_, i) => ({ lastName: "Mensah", firstName: `Kofi ${i + 1}` })));
  const app = await openPages({ width });
  const { page } = app;
  await openWorkspace(app, "voters");
  await narrowSidebarClosed(page);
  await page.locator(".data-table tbody tr").nth(24).waitFor();
  await page.getByLabel("Search voters").focus();
  const stops: string[] = [];
  while ((await focused(page)) !== "div Voter table") await page.keyboard.press("Tab");
  stops.push(await coveringPart(page));
  await page.keyboard.press("Tab");
  expect(await focused(page)).toMatch(/^button Review Kofi/);
  stops.push(await coveringPart(page));
  await page.keyboard.press("Enter");
  await page.getByRole("dialog").waitFor();
  await page.keyboard.press("Escape");
  await expect.poll(() => focused(page)).toMatch(/^button Review Kofi/);
  stops.push(await coveringPart(page));
  expect(stops).toEqual(["", "", ""]);
  await page.screenshot({ path: join(paths.screenshots, `voter-table-focused-${width}.png`) });
});

/** Whether the element lies wholly inside the window and inside every box that scrolls it. */
const inView = (target: Locator) =>
  target.evaluate((element) => {
    const box = element.getBoundingClientRect();
    const within = (outer: DOMRect | { top: number; bottom: number }) => box.top >= outer.top - 1 && box.bottom <= outer.bottom + 1;
    for (let up = element.parentElement; up; up = up.parentElement) {
      if (/(auto|scroll)/.test(getComputedStyle(up).overflowY) && !within(up.getBoundingClientRect())) return false;
    }
    return within({ top: 0, bottom: window.innerHeight });
  });

test("a refused voter save puts its message in view and focuses the field it names; the list's total is announced", async ({ service, openPages }) => {
  await setupWorkspace(service);
  await seedVoters(service, [{ regnum: "R-1", lastName: "Mensah" }, { regnum: "R-2", lastName: "Owusu" }]);
  const app = await openPages();
  const { page } = app;
  await openWorkspace(app, "voters");
  const status = page.locator(".voters-page").getByRole("status");
  await expect.poll(() => status.textContent()).toBe("2 voters");
  const said = await announcements(status);
  await page.getByLabel("Search voters").fill("Owusu");
  await expect.poll(() => status.textContent()).toBe("1 voters");
  expect(await said()).toEqual(["1 voters"]);
  await page.getByLabel("Search voters").fill("");

  await page.getByRole("button", { name: "Add voter" }).click();
  const drawer = page.getByRole("dialog", { name: "Add voter" });
  await drawer.getByLabel("Registration number").fill("r-1");
  await drawer.getByLabel("Last name").fill("Copy");
  await drawer.getByRole("button", { name: "Add voter" }).click();
  // the drawer's alert says it; the same words stand under the field named, which has the focus
  const message = drawer.getByRole("alert");
  const beside = drawer.locator(".field-problem");
  await expect.poll(() => message.textContent()).toBe("a voter with this registration number already exists");
  expect(await beside.textContent()).toBe("a voter with this registration number already exists");
  await expect.poll(() => inView(beside)).toBe(true);
  expect(await focused(page)).toBe("input Registration number");
  // it reads as the refusal it is, in the alert's colour, not as a field's grey hint
  const colour = (at: typeof beside) => at.evaluate((e) => getComputedStyle(e).color);
  expect(await colour(beside)).toBe(await colour(message));
  await app.screenshot("voter-drawer-refused");

  await drawer.getByLabel("Registration number").fill("R-3");
  await drawer.getByLabel("Last name").fill("");
  await drawer.locator(".record-sections").evaluate((box) => box.scrollTo(0, 0));
  await drawer.getByRole("button", { name: "Add voter" }).click();
  await expect.poll(() => message.textContent()).toBe("first name or last name is required");
  await expect.poll(() => inView(beside)).toBe(true);
  expect(await focused(page)).toBe("input First name");

  // a message that names no field comes into view where it is; focus stays in the drawer
  await drawer.getByLabel("First name").fill("Kofi");
  await page.route("**/v1/desktop/voters", (route) => route.fulfill({ status: 500, json: { error: "local service error" } }));
  await drawer.locator(".record-sections").evaluate((box) => box.scrollTo(0, 0));
  await drawer.getByRole("button", { name: "Add voter" }).click();
  await expect.poll(() => message.textContent()).toBe("local service error");
  expect(await beside.count()).toBe(0);
  await expect.poll(() => inView(message)).toBe(true);
  expect(await drawer.evaluate((box) => box.contains(document.activeElement))).toBe(true);
});

test("a set-up step's refusal is in view with focus on its field", async ({ openPages }) => {
  const app = await openPages({ height: 700 });
  const { page } = app;
  const primary = page.locator(".setup-actions .button--primary");
  await primary.click();
  await page.getByLabel("Organization").fill("Northfield Electoral Office");
  await page.getByLabel("Workspace name").fill("Northfield Register");
  await page.getByLabel("Division name").fill("N");
  await primary.focus();
  await page.keyboard.press("Enter");
  const message = page.locator(".setup-actions .form-error");
  await expect.poll(() => message.textContent()).toBe("Enter the electoral area name.");
  expect(await inView(message)).toBe(true);
  expect(await isFocused(page.getByLabel("Division name"))).toBe(true);

  await page.keyboard.type("orth Central");
  await page.keyboard.press("Enter");
  await page.getByLabel("Full name").fill("Ada Clerk");
  await page.getByLabel("Email address").fill("ada@example.org");
  const password = page.getByPlaceholder("At least 12 characters");
  await password.fill("short");
  await page.getByLabel("Full name").focus();
  await primary.click();
  await expect.poll(() => message.textContent()).toBe("Use at least 12 characters for the password.");
  expect(await inView(message)).toBe(true);
  expect(await isFocused(password)).toBe(true);
  await app.screenshot("setup-refused-password");

  await password.fill("Correct-horse-42");
  await page.getByLabel("Confirm password").fill("Correct-horse-43");
  await primary.click();
  await expect.poll(() => message.textContent()).toBe("The passwords do not match.");
  expect(await isFocused(page.getByLabel("Confirm password"))).toBe(true);
});
