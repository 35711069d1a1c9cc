import { readFile } from "node:fs/promises";
import { join } from "node:path";
import type { Page } from "playwright-core";
import type { BootstrapResponse, TelemetryStatus, VoterPage } from "../../src/api/types";
import { ADMIN, announcements, call, expect, openWorkspace, seedVoters, setupWorkspace, test } from "./harness";

const status = (page: Page) => page.locator(".telemetry-status").innerText();
const selected = (page: Page) => page.locator(".setting-option.is-selected strong").allTextContents();

test("analytics: both texts with the queued count; two quick clicks leave the service with the last one", async ({ service, openPages }) => {
  await setupWorkspace(service, { telemetry: "enabled" });
  for (let i = 0; i < 2; i++) {
    await call(service, "POST", "/v1/desktop/telemetry", { name: "cloud_offer_viewed", properties: { feature: "cloud_workspace" } });
  }
  const puts: string[] = [];
  let inFlight = 0;
  let overlapped = false;
  const app = await openPages({
    beforeLoad: async (page) => {
      await page.route(`${service.baseUrl}/v1/desktop/privacy`, async (route) => {
        if (route.request().method() !== "PUT") return route.continue();
        const choice = route.request().postDataJSON().telemetry as string;
        puts.push(choice);
        overlapped ||= inFlight > 0;
        inFlight++;
        // the first choice is slow, so a second click arrives while it is under way
        if (choice === "enabled") await new Promise((r) => setTimeout(r, 400));
        await route.continue();
        inFlight--;
      });
    },
  });
  const { page } = app;
  // the page shows the service's own count as of its opening (the overview queues an event of its
  // own, which may reach the service after that): opened again until the two agree
  const queued = async () => (await call<TelemetryStatus>(service, "GET", "/v1/desktop/telemetry/status")).queued;
  await expect
    .poll(async () => {
      await openWorkspace(app, "voters");
      await openWorkspace(app, "settings");
      const count = await queued();
      await expect.poll(() => status(page)).toMatch(/^Analytics enabled\n\d+ encrypted events are waiting for delivery\.$/);
      return (await status(page)) === `Analytics enabled\n${count} encrypted events are waiting for delivery.`;
    })
    .toBe(true);
  expect(await selected(page)).toEqual(["Enabled"]);
  expect(await queued()).toBeGreaterThanOrEqual(2);
  await app.screenshot("settings");
  const said = await announcements(page.locator(".settings-page").getByRole("status"));

  await page.getByRole("button", { name: /^Enabled/ }).click();
  await page.getByRole("button", { name: /^Disabled/ }).click();
  await expect.poll(() => page.locator(".notice--success").textContent()).toBe("Anonymous analytics disabled. Pending events were removed.");
  expect(puts).toEqual(["enabled", "disabled"]);
  expect(overlapped).toBe(false);
  expect((await call<TelemetryStatus>(service, "GET", "/v1/desktop/telemetry/status")).preference).toBe("disabled");
  expect(await selected(page)).toEqual(["Disabled"]);
  expect(await status(page)).toBe("Analytics disabled\nNo encrypted events are waiting to send.");

  await page.getByRole("button", { name: /^Enabled/ }).click();
  await expect.poll(() => page.locator(".notice--success").textContent()).toBe("Anonymous analytics enabled. Tovana will retry safely when offline.");
  expect(await status(page)).toBe("Analytics enabled\nNo encrypted events are waiting to send.");
  // each notice is a new element of the page's status region
  expect(await said()).toEqual([
    "Anonymous analytics disabled. Pending events were removed.",
    "Anonymous analytics enabled. Tovana will retry safely when offline.",
  ]);
  await call(service, "POST", "/v1/desktop/telemetry", { name: "cloud_offer_viewed", properties: { feature: "cloud_workspace" } });
  expect(await queued()).toBe(1);
  // choosing the selected option again sends it again and reads the queue once more
  await page.getByRole("button", { name: /^Enabled/ }).click();
  await expect.poll(() => status(page)).toBe("Analytics enabled\n1 encrypted event is waiting for delivery.");
  expect(app.errors).toEqual([]);
});

test("backup through the save dialog, then restore: wrong password, declined, accepted; lock", async ({ service, tempDir, openPages }) => {
  await setupWorkspace(service);
  await seedVoters(service, [{ lastName: "Mensah" }]);
  const app = await openPages({
    dialogs: { save: [null, "ward.tovana-backup"], open: ["ward.tovana-backup"], confirm: [false, true] },
  });
  const { page } = app;
  await openWorkspace(app, "settings");
  expect(await page.locator(".identity-section dd").allTextContents()).toEqual(["Northfield Register", expect.any(String), expect.any(String), "Unlocked"]);

  const backup = page.getByRole("button", { name: "Choose location and back up" });
  await backup.click(); // cancelled: nothing happens
  await expect.poll(async () => (await app.commands()).filter((c) => c === "plugin:dialog|save").length).toBe(1);
  expect(await page.locator(".notice").count()).toBe(0);
  await backup.click();
  await expect.poll(() => page.locator(".notice--success").textContent()).toMatch(/^Encrypted backup created .+\.$/);
  const file = await readFile(join(tempDir, "files", "ward.tovana-backup"));
  expect(file.subarray(0, 17).toString("latin1")).toBe("TOVANA-BACKUP-V1\n");

  await seedVoters(service, [{ regnum: "R-0100", lastName: "Afterwards" }]);
  const restore = page.getByRole("button", { name: "Review and restore" });
  expect(await restore.isDisabled()).toBe(true);
  await page.locator(".restore-select").click();
  await expect.poll(() => page.locator(".restore-select").innerText()).toBe("Backup selected\nward.tovana-backup");
  expect(await page.locator(".notice--success").count()).toBe(0);
  expect(await restore.isDisabled()).toBe(true);
  const password = page.getByLabel("Backup administrator password");

  await password.fill("not the password");
  await restore.click();
  await expect.poll(() => page.locator(".notice--error").textContent()).not.toBeNull();
  expect(await app.commands()).not.toContain("plugin:dialog|confirm");
  await app.screenshot("settings-restore-refused");

  await password.fill(ADMIN.password);
  await restore.click();
  await expect.poll(async () => (await app.commands()).filter((c) => c === "plugin:dialog|confirm").length).toBe(1);
  const question = (await app.invokes()).find((i) => i.command === "plugin:dialog|confirm")?.args.message;
  expect(question).toMatch(/^Replace this workspace with the backup from .+\?$/);
  await expect.poll(() => restore.isDisabled()).toBe(false);
  expect(await password.inputValue()).toBe(ADMIN.password);
  expect(await page.locator(".notice").count()).toBe(0);
  expect((await call<VoterPage>(service, "GET", "/v1/desktop/voters")).total).toBe(2);

  await restore.click();
  await expect.poll(() => page.locator(".notice--success").textContent()).toBe("Backup restored and verified.");
  const voters = await call<VoterPage>(service, "GET", "/v1/desktop/voters");
  expect(voters.items.map((v) => v.lastName)).toEqual(["Mensah"]);
  expect(await page.locator(".restore-select strong").textContent()).toBe("Select a .tovana-backup file");
  await app.screenshot("settings-restored");

  await page.getByRole("button", { name: "Lock workspace" }).click();
  await expect.poll(async () => (await call<BootstrapResponse>(service, "GET", "/v1/desktop/bootstrap")).vault_state).toBe("locked");
  expect(app.errors.filter((e) => !e.includes("status of"))).toEqual([]);
});
