import { expect, PAGES_ORIGIN, test, type OpenPages } from "./harness";

const heading = (app: OpenPages) => app.page.getByRole("heading", { level: 1 });
const supportCode = (app: OpenPages) => app.page.locator(".startup-support-code");

async function expectErrorScreen(app: OpenPages, message: string, code: string) {
  await expect.poll(() => heading(app).textContent()).toBe("Tovana could not open its local workspace");
  expect(await app.page.locator(".startup-screen p").textContent()).toBe(message);
  expect(await supportCode(app).textContent()).toBe(`Support code: ${code}`);
}

test.for([
  [
    "a failed snapshot shows its message and code",
    { status: "failed", error: "Tovana could not reserve a private local connection.", error_code: "LOCAL_PORT_UNAVAILABLE" },
    "Tovana could not reserve a private local connection.",
    "LOCAL_PORT_UNAVAILABLE",
  ],
  [
    "a failed snapshot without a message",
    { status: "failed", error: "", error_code: "LOCAL_SERVICE_EXITED" },
    "The local service could not start.",
    "LOCAL_SERVICE_EXITED",
  ],
  [
    "a rejected desktop_runtime (its plain text is not shown)",
    { reject: "Desktop runtime state is unavailable." },
    "Tovana Desktop could not start.",
    "LOCAL_API_UNAVAILABLE",
  ],
] as const)("%s", async ([, step, message, code], { openPages }) => {
  const app = await openPages({ snapshots: [{ status: "starting" }, step] });
  await expectErrorScreen(app, message, code);
  const restart = app.page.getByRole("button", { name: "Restart Tovana" });
  expect(await restart.isEnabled()).toBe(true);
  expect(await restart.getAttribute("type")).toBe("button");
  if (code === "LOCAL_PORT_UNAVAILABLE") await app.screenshot("startup-error");
});

test("a service that never becomes ready times out after 15 s", async ({ openPages }) => {
  const app = await openPages({ snapshots: [{ status: "starting" }], clock: true });
  const { page } = app;
  await expect.poll(() => heading(app).textContent()).toBe("Opening your private workspace");
  await page.clock.runFor(14_700);
  expect(await supportCode(app).count()).toBe(0);
  await page.clock.runFor(1_000);
  await expectErrorScreen(app, "The local service took too long to start.", "LOCAL_SERVICE_TIMEOUT");
  // 150 ms apart, the limit tested before each call: 100 calls in 15 s.
  const polls = (await app.commands()).filter((c) => c === "desktop_runtime").length;
  expect(polls).toBeGreaterThanOrEqual(99);
  expect(polls).toBeLessThanOrEqual(101);
});

test("restart from the error screen goes through a new handshake with the new service", async ({ service, openPages }) => {
  const app = await openPages({
    snapshots: [{ status: "failed", error: "The local service stopped unexpectedly.", error_code: "LOCAL_SERVICE_EXITED" }],
    afterRestart: [{ status: "starting" }, "ready"],
  });
  const { page } = app;
  await expectErrorScreen(app, "The local service stopped unexpectedly.", "LOCAL_SERVICE_EXITED");
  const firstToken = service.token;

  await page.getByRole("button", { name: "Restart Tovana" }).click();
  await expect.poll(() => page.locator("main[data-screen=setup]").count()).toBe(1);
  expect(service.token).not.toBe(firstToken);
  expect(await app.commands()).toEqual(["desktop_runtime", "restart_local_service", "desktop_runtime", "desktop_runtime"]);
  expect(app.errors).toEqual([]);
});

test("without the bridge: the browser preview's error, and its restart gives BROWSER_PREVIEW_ONLY", async ({ openPages }) => {
  const app = await openPages({ bridge: false });
  await expect.poll(() => supportCode(app).textContent()).toBe("Support code: LOCAL_API_UNAVAILABLE");
  const message = await app.page.locator(".startup-screen p").textContent();
  expect(message).toContain("browser preview");
  expect(message).toContain("VITE_TOVANA_LOCAL_API_URL");
  expect(message).toContain("VITE_TOVANA_LOCAL_API_TOKEN");
  await app.screenshot("startup-browser-preview");

  await app.page.getByRole("button", { name: "Restart Tovana" }).click();
  await expectErrorScreen(app, "Browser preview cannot restart the local service.", "BROWSER_PREVIEW_ONLY");
});


test.for([
  ["the service's error answer to the bootstrap read", "local service error"],
  ["a network failure of the bootstrap read", "Failed to fetch"],
] as const)("%s shows its message with LOCAL_API_UNAVAILABLE", async ([, message], { service, openPages }) => {
  const app = await openPages({
    beforeLoad: async (page) => {
      if (message === "Failed to fetch") return service.stop();
      await page.route(`${service.baseUrl}/v1/desktop/bootstrap`, (route) =>
        route.fulfill({
          status: 500,
          headers: { "Access-Control-Allow-Origin": PAGES_ORIGIN, "Content-Type": "application/json" },
          body: JSON.stringify({ error: message }),
        }),
      );
    },
  });
  await expectErrorScreen(app, message, "LOCAL_API_UNAVAILABLE");
});
