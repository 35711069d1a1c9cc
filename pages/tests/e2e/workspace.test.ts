import { expect, navEntry, openWorkspace, PAGE_LABELS, setupWorkspace, test, type WorkspacePage } from "./harness";

test("local mode: the navigation in order with its badge, every page reachable, the service version", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const app = await openPages();
  const { page } = app;
  await openWorkspace(app);

  const entries = page.locator(".primary-nav .nav-item");
  expect(await entries.allTextContents()).toEqual([
    "Overview",
    "Voters",
    "Imports",
    "Election",
    "Reports",
    "Audit",
    "Tovana CloudPLUS",
  ]);
  expect(await page.locator(".primary-nav .nav-item small").allTextContents()).toEqual(["PLUS"]);
  expect(await page.locator(".nav-heading").textContent()).toBe("Local workspace");
  expect(await page.locator(".local-status strong").textContent()).toBe("Encrypted and local");
  expect(await page.locator(".local-status small").textContent()).toBe(`Service v${service.runtime().version}`);

  const headings: Record<WorkspacePage, string> = {
    overview: "Northfield Register",
    voters: "Master list",
    imports: "Imports",
    election: "Election desk",
    reports: "Reports",
    audit: "Audit",
    cloud: "Tovana Cloud",
    settings: "Settings",
  };
  for (const id of Object.keys(PAGE_LABELS) as WorkspacePage[]) {
    await openWorkspace(app, id);
    expect(await page.locator("main.app-content").getAttribute("data-page")).toBe(id);
    await expect.poll(() => page.locator("main.app-content h1").first().textContent()).toBe(headings[id]);
    expect(await page.locator(".nav-item.is-active").count()).toBe(1);
  }
  expect(await navEntry(app, "settings").getAttribute("class")).toBe("nav-item is-active");
  expect(app.errors).toEqual([]);
});

test("locking from the settings page leads to the unlock screen", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const app = await openPages();
  await openWorkspace(app, "settings");
  await app.page.getByRole("button", { name: "Lock workspace" }).click();
  await expect.poll(() => app.page.locator("[data-screen=unlock]").count()).toBe(1);
  expect(app.errors).toEqual([]);
});
