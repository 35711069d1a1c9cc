import { expect, lockWorkspace, setupWorkspace, test, type OpenPages } from "./harness";

const heading = (app: OpenPages) => app.page.getByRole("heading", { level: 1 });

test("two starting snapshots then ready: the start-up screen, then the set-up panel of a fresh workspace", async ({ openPages }) => {
  const app = await openPages({
    snapshots: [{ status: "starting" }, { status: "starting" }, "ready"],
    clock: true,
  });
  const { page } = app;
  // Time stands still between the polls, so the start-up screen can be looked at.
  await expect.poll(() => heading(app).textContent()).toBe("Opening your private workspace");
  await expect.poll(() => page.getByText("Starting the local database and verifying the desktop service.").count()).toBe(1);
  expect(await page.locator(".startup-mark .tovana-brand--compact").count()).toBe(1);
  expect(await page.locator(".startup-meter > *").count()).toBe(1);
  await app.screenshot("startup");
  await page.clock.resume();

  await expect.poll(() => page.locator("main[data-screen=setup]").count()).toBe(1);
  expect((await app.commands()).filter((c) => c === "desktop_runtime")).toHaveLength(3);
  await app.screenshot("placeholder-setup");
  expect(app.errors).toEqual([]);
});

test("the token travels only in the header, and nothing is stored in the browser", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const app = await openPages({ snapshots: ["ready"] });
  await expect.poll(() => app.page.locator("main[data-screen=workspace]").count()).toBe(1);
  const requests: { url: string; token?: string }[] = [];
  app.page.on("request", (request) => requests.push({ url: request.url(), token: request.headers()["x-tovana-bootstrap"] }));
  await app.page.reload();
  await expect.poll(() => app.page.locator("main[data-screen=workspace]").count()).toBe(1);

  const toService = requests.filter((r) => r.url.startsWith(service.baseUrl));
  expect(toService.map((r) => new URL(r.url).pathname)).toContain("/v1/desktop/bootstrap");
  expect(toService.every((r) => r.token === service.token)).toBe(true);
  expect(requests.some((r) => r.url.includes(service.token))).toBe(false);
  const stored = await app.page.evaluate(async () => ({
    local: localStorage.length,
    session: sessionStorage.length,
    cookies: document.cookie,
    databases: (await indexedDB.databases()).length,
  }));
  expect(stored).toEqual({ local: 0, session: 0, cookies: "", databases: 0 });
  expect(await app.page.content()).not.toContain(service.token);
});

test("the screen follows the workspace: locked shows the unlock screen, unlocked the workspace frame", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const unlocked = await openPages();
  await expect.poll(() => unlocked.page.locator("main[data-screen=workspace]").count()).toBe(1);
  expect(await unlocked.page.getByRole("navigation", { name: "Primary navigation" }).count()).toBe(1);

  await lockWorkspace(service);
  const locked = await openPages();
  await expect.poll(() => locked.page.locator("main[data-screen=unlock]").count()).toBe(1);
  expect(await locked.page.getByRole("heading", { level: 1 }).textContent()).toBe("Open Tovana");
});

test("with reduced motion the start-up ring and meter run once and stop", async ({ openPages }) => {
  const app = await openPages({ snapshots: [{ status: "starting" }], reducedMotion: true });
  await expect.poll(() => app.page.locator(".startup-orbit").count()).toBe(1);
  const motion = await app.page.evaluate(() =>
    [".startup-orbit", ".startup-meter span"].map((selector) => {
      const style = getComputedStyle(document.querySelector(selector)!);
      return [style.animationDuration, style.animationIterationCount];
    }),
  );
  expect(motion).toEqual([
    ["1e-05s", "1"],
    ["1e-05s", "1"],
  ]);
});
