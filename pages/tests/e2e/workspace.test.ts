import type { BootstrapResponse, Profile } from "../../src/api/types";
import { bootstrap, expect, navEntry, openWorkspace, PAGE_LABELS, setupWorkspace, test, type OpenPages, type WorkspacePage } from "./harness";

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
    imports: "Bring in a voter list",
    election: "Election operations",
    reports: "Operational reports",
    audit: "Audit history",
    cloud: "Extend Tovana beyond this computer",
    settings: "Settings and recovery",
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
  // Locked once the pages' reads have been answered: one still on its way when the workspace locks
  // is answered 423, which the browser reports as an error (a busy machine leaves them longer on their way).
  const open = new Set<unknown>();
  app.page.on("request", (r) => open.add(r));
  app.page.on("requestfinished", (r) => open.delete(r));
  app.page.on("requestfailed", (r) => open.delete(r));
  await openWorkspace(app, "settings");
  await expect.poll(() => open.size).toBe(0);
  await app.page.getByRole("button", { name: "Lock workspace" }).click();
  await expect.poll(() => app.page.locator("[data-screen=unlock]").count()).toBe(1);
  expect(app.errors).toEqual([]);
});

// The service accepts a cloud profile only after checking its address over HTTPS against the
// system's authorities, which a test cannot satisfy on loopback; so the test adds one cloud
// profile to the service's real bootstrap answers and answers its activation itself. Switching
// back to the local profile goes to the real service.
async function withCloudProfile(app: OpenPages, options: { failActivation?: boolean; local?: Partial<Profile>; omitActive?: boolean } = {}) {
  const cloud: Profile = {
    id: "cloud-1",
    kind: "cloud",
    name: "County Cloud",
    organization: "élan county",
    scope_type: "",
    cloud_url: "https://cloud.example.org",
    launch_path: "/w/county",
    active: false,
    connection_ok: true,
    last_checked_at: "2026-08-15T02:17:41Z",
    created_at: "2026-08-15T02:17:41Z",
  };
  let cloudActive = false;
  await app.page.route("**/v1/desktop/bootstrap", async (route) => {
    const response = await route.fetch();
    const body = (await response.json()) as BootstrapResponse;
    const local = (p: Profile) => (p.kind === "local" ? { ...p, ...options.local } : p);
    body.profiles = [...body.profiles.map((p) => ({ ...local(p), active: p.active && !cloudActive })), { ...cloud, active: cloudActive }];
    body.active_profile = cloudActive ? { ...cloud, active: true } : body.active_profile && local(body.active_profile);
    if (options.omitActive && !cloudActive) delete body.active_profile;
    await route.fulfill({ response, json: body });
  });
  await app.page.route("**/v1/desktop/profiles/active", async (route) => {
    const { profile_id } = route.request().postDataJSON() as { profile_id: string };
    if (profile_id !== cloud.id) {
      cloudActive = false;
      return route.continue();
    }
    if (options.failActivation) {
      return route.fulfill({ status: 502, json: { error: "Tovana Cloud did not respond within five seconds." } });
    }
    cloudActive = true;
    return route.fulfill({ json: { ...cloud, active: true } });
  });
  return cloud;
}

test("cloud hand-off: only the cloud entry, its status texts and chip; switching back lands on the overview", async ({ service, openPages }) => {
  await setupWorkspace(service, { organization: "acme" });
  const app = await openPages();
  const { page } = app;
  const cloud = await withCloudProfile(app);
  await page.reload();
  await openWorkspace(app, "voters");
  expect(await page.locator(".avatar-button").textContent()).toBe("A");
  expect(await page.locator(".topbar-scope").textContent()).toBe("Northfield");
  await app.screenshot("frame-local");

  const requests: string[] = [];
  page.on("request", (r) => requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
  const select = page.getByLabel("Active workspace");
  const localId = await select.inputValue();
  await select.selectOption(localId);
  await select.selectOption(cloud.id);
  await expect.poll(() => page.locator(".nav-heading").textContent()).toBe("Connected workspace");
  expect(requests.filter((r) => r === "PUT /v1/desktop/profiles/active")).toHaveLength(1);
  expect(await page.locator(".app-sidebar .nav-item").allTextContents()).toEqual(["Cloud handoff"]);
  expect(await page.locator(".local-status").innerText()).toBe("Verified cloud profile\nBrowser handoff only");
  expect(await page.locator(".workspace-kind").getAttribute("class")).toBe("workspace-kind workspace-kind--cloud");
  expect(await page.locator(".workspace-kind").textContent()).toBe("Cloud");
  expect(await page.locator("main.app-content").getAttribute("data-page")).toBe("cloud");
  // The first character by code point, upper-cased.
  expect(await page.locator(".avatar-button").textContent()).toBe("É");
  expect(await page.locator(".avatar-button").getAttribute("aria-label")).toBe("Cloud workspace");
  expect(await select.inputValue()).toBe(cloud.id);
  await app.screenshot("frame-cloud");

  await select.selectOption(localId);
  await expect.poll(() => page.locator(".nav-heading").textContent()).toBe("Local workspace");
  expect(await page.locator("main.app-content").getAttribute("data-page")).toBe("overview");
  expect(await page.locator(".primary-nav .nav-item").count()).toBe(7);
  expect(app.errors).toEqual([]);
});

test("a failed switch or lock shows the service's text and keeps the page; navigating clears the notice", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const app = await openPages();
  const { page } = app;
  const cloud = await withCloudProfile(app, { failActivation: true, local: { organization: "" }, omitActive: true });
  await page.reload();
  await openWorkspace(app, "settings");
  // Without "active_profile" the local profile is the active one.
  const { profiles } = await bootstrap(service);
  expect(await page.getByLabel("Active workspace").inputValue()).toBe(profiles.find((p) => p.kind === "local")!.id);
  expect(await page.locator(".nav-heading").textContent()).toBe("Local workspace");
  expect(await page.locator(".avatar-button").textContent()).toBe("T");

  await page.getByLabel("Active workspace").selectOption(cloud.id);
  await expect.poll(() => page.locator(".app-content > .notice--error").textContent()).toBe("Tovana Cloud did not respond within five seconds.");
  expect(await page.locator("main.app-content").getAttribute("data-page")).toBe("settings");
  await expect.poll(() => page.getByLabel("Active workspace").isDisabled()).toBe(false);

  await page.route("**/v1/desktop/lock", (route) => route.fulfill({ status: 500, json: { error: "local service error" } }));
  await page.getByRole("button", { name: "Lock workspace" }).click();
  await expect.poll(() => page.locator(".app-content > .notice--error").textContent()).toBe("local service error");
  await page.getByRole("button", { name: "Dismiss" }).click();
  expect(await page.locator(".app-content > .notice--error").count()).toBe(0);

  await page.getByRole("button", { name: "Lock workspace" }).click();
  await expect.poll(() => page.locator(".app-content > .notice--error").count()).toBe(1);
  await openWorkspace(app, "audit");
  expect(await page.locator(".app-content > .notice--error").count()).toBe(0);
  expect(app.errors.filter((e) => !/status of 50[02]/.test(e))).toEqual([]);
});

test("narrow windows: at 800 px the sidebar opens over the page and closes; at 861 px it stays in the grid", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const narrow = await openPages({ width: 800 });
  const { page } = narrow;
  await page.locator(".app-shell").waitFor();
  const sidebarLeft = async () => (await page.locator(".app-sidebar").boundingBox())!.x;
  const menu = page.getByRole("button", { name: "Open navigation" });
  expect(await menu.isVisible()).toBe(true);
  await expect.poll(sidebarLeft).toBeLessThan(-200);
  await menu.click();
  await expect.poll(sidebarLeft).toBe(0);
  await page.getByRole("button", { name: "Close navigation" }).click();
  await expect.poll(sidebarLeft).toBeLessThan(-200);
  // Once it has slid out, none of its entries is a Tab stop.
  await expect.poll(() => page.locator(".app-sidebar").evaluate((e) => getComputedStyle(e).visibility)).toBe("hidden");
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => !!document.activeElement?.closest(".app-sidebar"))).toBe(false);
  }
  // Choosing a page closes it too.
  await openWorkspace(narrow, "voters");
  expect(await page.locator(".app-sidebar.is-open").count()).toBe(0);
  expect(await page.getByRole("button", { name: "Close navigation" }).count()).toBe(0);

  const wide = await openPages({ width: 861 });
  await wide.page.locator(".app-shell").waitFor();
  expect(await wide.page.getByRole("button", { name: "Open navigation" }).isVisible()).toBe(false);
  expect((await wide.page.locator(".app-sidebar").boundingBox())!.x).toBe(0);
  const content = (await wide.page.locator(".app-frame").boundingBox())!;
  expect(content.x).toBe(204);
});
