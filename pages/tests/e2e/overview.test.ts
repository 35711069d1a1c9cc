import type { Election } from "../../src/api/types";
import { call, expect, openWorkspace, seedVoters, setupWorkspace, test, type OpenPages } from "./harness";

const telemetryBodies = (app: OpenPages) => {
  const bodies: unknown[] = [];
  app.page.on("request", (r) => {
    if (r.method() !== "POST" || new URL(r.url()).pathname !== "/v1/desktop/telemetry") return;
    // the cloud page queues its own offer events (its tests count those)
    const body = r.postDataJSON();
    if (body.properties?.feature !== "cloud_workspace") bodies.push(body);
  });
  return bodies;
};

test("counts, the turnout ring of the active election and one offer event per showing", async ({ service, openPages }) => {
  await setupWorkspace(service, { telemetry: "enabled", scope_type: "municipality", scope_name: "Westbay" });
  const voters = await seedVoters(service, [
    { pa: "PA 1", zone: "North" },
    { pa: "PA 2", zone: "North" },
    { pa: "PA 2", zone: "South" },
  ]);
  const election = await call<Election>(service, "POST", "/v1/desktop/elections", { name: "Council 2026", election_date: "2026-09-01" });
  await call(service, "PUT", `/v1/desktop/elections/${election.id}/status`, { status: "active" });
  await call(service, "POST", `/v1/desktop/elections/${election.id}/voters/${voters[0]!.id}/mark`);

  const app = await openPages();
  const { page } = app;
  const bodies = telemetryBodies(app);
  const accepted: unknown[] = [];
  // A body still being read when the test closes the page is of no interest (the poll below
  // waits for the one that counts).
  page.on("response", (r) => {
    if (new URL(r.url()).pathname === "/v1/desktop/telemetry") r.json().then((body: unknown) => accepted.push(body), () => {});
  });
  // Hold the summary back until the empty state has been looked at.
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  await page.route("**/v1/desktop/summary", async (route) => {
    await held;
    await route.continue();
  });
  // Only what the reloaded document sends counts: the first one's overview was shown before the
  // listeners were in place.
  await page.reload({ waitUntil: "commit" });
  bodies.length = 0;
  accepted.length = 0;
  await openWorkspace(app);
  await expect.poll(() => page.locator(".metric-card strong").allTextContents()).toEqual(["—", "—", "—", "—"]);
  expect(await page.locator(".turnout-panel h3").textContent()).toBe("No active election");
  release();

  await expect.poll(() => page.locator(".metric-card strong").allTextContents()).toEqual(["3", "2", "2", "1"]);
  expect(await page.locator(".metric-card small").allTextContents()).toEqual(["Voters", "Polling areas", "Zones", "Elections"]);
  await expect.poll(() => page.locator(".turnout-ring strong").textContent()).toBe("33.3%");
  expect(await page.locator(".turnout-ring").getAttribute("style")).toContain("--turnout: 119.88deg");
  expect(await page.locator(".turnout-panel h3").textContent()).toBe("Council 2026");
  expect(await page.locator(".turnout-panel p:not(.eyebrow)").textContent()).toBe("1 voted · 2 remaining");
  expect(await page.locator(".page-heading .eyebrow").textContent()).toBe("Municipal workspace");
  expect(await page.locator(".page-heading p:not(.eyebrow)").textContent()).toBe(
    "Westbay election records and operations on this computer.",
  );
  await app.screenshot("overview");

  await expect.poll(() => bodies.length).toBe(1);
  expect(bodies).toEqual([{ name: "cloud_offer_viewed", properties: { feature: "team_operations" } }]);
  await expect.poll(() => accepted).toEqual([{ queued: true }]);

  await page.getByRole("button", { name: "Explore Cloud" }).click();
  await expect.poll(() => page.locator("main.app-content").getAttribute("data-page")).toBe("cloud");
  await expect.poll(() => bodies.length).toBe(2);
  expect(bodies[1]).toEqual({ name: "cloud_cta_clicked", properties: { feature: "team_operations", action: "open" } });

  // Each showing queues the offer event once more.
  await openWorkspace(app, "overview");
  await expect.poll(() => bodies.length).toBe(3);
  expect(app.errors).toEqual([]);
});

test("without an active election the panel offers set-up; quick actions lead to their pages; a failed summary says so", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const app = await openPages();
  const { page } = app;
  await openWorkspace(app);
  await expect.poll(() => page.locator(".metric-card strong").first().textContent()).toBe("0");
  expect(await page.locator(".turnout-panel h3").textContent()).toBe("No active election");
  expect(await page.locator(".page-heading .eyebrow").textContent()).toBe("Local operations");
  await page.getByRole("button", { name: "Set up election" }).click();
  await expect.poll(() => page.locator("main.app-content").getAttribute("data-page")).toBe("election");

  for (const [title, target] of [
    ["Find or update a voter", "voters"],
    ["Import an Excel list", "imports"],
    ["Open election desk", "election"],
    ["Run a report", "reports"],
  ] as const) {
    await openWorkspace(app, "overview");
    await page.getByRole("button", { name: title }).click();
    await expect.poll(() => page.locator("main.app-content").getAttribute("data-page")).toBe(target);
  }

  await page.route("**/v1/desktop/summary", (route) => route.fulfill({ status: 500, json: { error: "local service error" } }));
  await openWorkspace(app, "overview");
  await expect.poll(() => page.locator(".overview > .notice--error").textContent()).toBe("local service error");
  expect(await page.locator(".metric-card strong").allTextContents()).toEqual(["—", "—", "—", "—"]);
});
