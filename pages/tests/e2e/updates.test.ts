import type { Page } from "playwright-core";
import { expect, openWorkspace, paths, setupWorkspace, test, type CommandAnswer, type OpenPages } from "./harness";

const panel = (page: Page) => page.locator(".update-panel");
const bodyText = async (page: Page) => (await page.locator(".update-panel > :not(header)").innerText()).replace(/\n+/g, "\n");
const checkButton = (page: Page) => panel(page).getByRole("button", { name: /Check/ });
const release = (rid: number, version: string, body?: string) => ({ result: { rid, version, currentVersion: "0.4.0", body } });
const started = (contentLength?: number) => ({ event: "Started", data: contentLength === undefined ? {} : { contentLength } });
const chunk = (chunkLength: number) => ({ event: "Progress", data: { chunkLength } });

/** The updater commands the panel sent, with the arguments that matter. */
async function updaterCalls(app: OpenPages) {
  return (await app.invokes())
    .filter((i) => i.command.startsWith("plugin:updater|") || i.command.startsWith("plugin:resources|") || i.command.startsWith("plugin:process|"))
    .filter((i) => i.command !== "plugin:updater|rollback_notice")
    .map((i) => `${i.command.split("|")[1]}${i.args.rid === undefined ? "" : ` ${i.args.rid}`}`);
}

async function openSettings(openPages: (o?: object) => Promise<OpenPages>, commands: Record<string, CommandAnswer[]>) {
  const app = await openPages({ commands: { "plugin:resources|close": [{ result: null }], ...commands } });
  await openWorkspace(app, "settings");
  await panel(app.page).waitFor();
  return app;
}

test("checks: up to date, default notes, a second check releases the first handle, the three failure codes", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const app = await openSettings(openPages, {
    "plugin:updater|check": [
      { result: null },
      release(1, "0.5.0", "   "),
      release(2, "0.5.1", "\n  Faster imports.\n"),
      { reject: "error sending request: connection refused" },
      { reject: "the signature of the downloaded update does not match" },
      { result: null },
    ],
    "plugin:updater|download_and_install": [{ reject: "failed to move the new program into place" }],
  });
  const { page } = app;
  expect(await panel(page).locator("header").textContent()).toBe("Desktop releaseTovana updatesInstalled version 0.4.0Check for updates");
  expect(await bodyText(page)).toBe("Updates are verified before Tovana can install them.");
  await app.screenshot("updates-idle");

  await checkButton(page).click();
  await expect.poll(() => bodyText(page)).toBe("Tovana is up to date\nVersion 0.4.0 is the latest compatible release.");
  await app.screenshot("updates-current");

  await checkButton(page).click();
  await expect.poll(() => bodyText(page)).toBe("Version 0.5.0 is ready\nReliability and security improvements are ready.\nDownload and restart");
  await checkButton(page).click();
  await expect.poll(() => bodyText(page)).toBe("Version 0.5.1 is ready\nFaster imports.\nDownload and restart");
  await app.screenshot("updates-available");
  // the first pending update was released before the second check was asked
  expect(await updaterCalls(app)).toEqual(["check", "check", "close 1", "check"]);

  await page.getByRole("button", { name: "Download and restart" }).click();
  await expect.poll(() => bodyText(page)).toBe(
    "Update not installed\nTovana could not install the update. Your local workspace was not changed. (UPDATE_INSTALL_FAILED)",
  );
  await app.screenshot("updates-error");
  expect(await checkButton(page).isDisabled()).toBe(false);

  await checkButton(page).click();
  await expect.poll(() => bodyText(page)).toBe(
    "Update not installed\nTovana could not reach the update service. You can keep working and try again later. (UPDATE_OFFLINE)",
  );
  await checkButton(page).click();
  await expect.poll(() => bodyText(page)).toBe(
    "Update not installed\nThe available update could not be verified and was not installed. (UPDATE_INVALID)",
  );
  await checkButton(page).click();
  await expect.poll(() => bodyText(page)).toMatch(/^Tovana is up to date/);
  expect(await updaterCalls(app)).toEqual(["check", "check", "close 1", "check", "download_and_install 2", "close 2", "check", "check", "check"]);
  // every check is asked with its time-out, the download with its own and a channel
  const invokes = await app.invokes();
  expect(invokes.find((i) => i.command === "plugin:updater|check")?.args).toEqual({ timeout: 15_000 });
  expect(invokes.find((i) => i.command === "plugin:updater|download_and_install")?.args).toEqual({
    rid: 2,
    onEvent: expect.stringMatching(/^__tovana_channel__:\d+$/),
    timeout: 120_000,
  });
  expect(app.errors).toEqual([]);
});

test("download progress: 25 %, an unknown length, then installing and the restart", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const bar = (page: Page) => page.locator(".update-download b").evaluate((b) => (b as HTMLElement).style.width);
  const download = async (app: OpenPages) => {
    await checkButton(app.page).click();
    await app.page.getByRole("button", { name: "Download and restart" }).click();
  };

  const known = await openSettings(openPages, {
    "plugin:updater|check": [release(4, "0.5.0")],
    "plugin:updater|download_and_install": [{ messages: { arg: "onEvent", items: [started(400), chunk(100)] }, hold: true }],
  });
  await download(known);
  await expect.poll(() => bodyText(known.page)).toBe(
    "Downloading verified update\n25%\nYour local workspace remains available if the download fails.",
  );
  expect(await bar(known.page)).toBe("25%");
  expect(await checkButton(known.page).isDisabled()).toBe(true);
  await known.screenshot("updates-downloading");

  const unknown = await openSettings(openPages, {
    "plugin:updater|check": [release(5, "0.5.0")],
    "plugin:updater|download_and_install": [{ messages: { arg: "onEvent", items: [started(0), chunk(5000)] }, hold: true }],
  });
  await download(unknown);
  await expect.poll(() => bodyText(unknown.page)).toBe(
    "Downloading verified update\nWorking\nYour local workspace remains available if the download fails.",
  );
  expect(await bar(unknown.page)).toBe("18%");

  const finished = await openSettings(openPages, {
    "plugin:updater|check": [release(6, "0.5.0")],
    "plugin:updater|download_and_install": [{ messages: { arg: "onEvent", items: [started(), chunk(700), { event: "Finished" }] } }],
    "plugin:process|restart": [{ hold: true }],
  });
  await download(finished);
  await expect.poll(() => bodyText(finished.page)).toBe("Installing verified update\n100%\nTovana will restart when installation finishes.");
  expect(await bar(finished.page)).toBe("100%");
  await expect.poll(() => updaterCalls(finished)).toEqual(["check", "download_and_install 6", "restart"]);
  expect(await checkButton(finished.page).isDisabled()).toBe(true);
  await finished.screenshot("updates-installing");
  for (const app of [known, unknown, finished]) expect(app.errors).toEqual([]);
});

test("after a rollback the panel says which release could not start, asking the desktop program once", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const app = await openSettings(openPages, {
    "plugin:updater|rollback_notice": [{ result: { version: "0.5.0", currentVersion: "0.4.0" } }, { result: null }],
    "plugin:updater|check": [{ result: null }],
  });
  const { page } = app;
  const shown = async () => (await page.locator(".update-panel > :not(header)").allInnerTexts()).join("\n").replace(/\n+/g, "\n");
  const undone = "Update undone\nVersion 0.5.0 could not start, so Tovana went back to version 0.4.0.";
  await expect.poll(shown).toBe(`${undone}\nUpdates are verified before Tovana can install them.`);
  await app.screenshot("updates-rolled-back");
  await checkButton(page).click();
  await expect.poll(shown).toBe(`${undone}\nTovana is up to date\nVersion 0.4.0 is the latest compatible release.`);
  expect((await app.invokes()).filter((i) => i.command === "plugin:updater|rollback_notice")).toHaveLength(1);
  expect(app.errors).toEqual([]);
});

test("at 1024×700 focus and view stay with the panel through the download and its refusal", async ({ service, openPages }) => {
  await setupWorkspace(service);
  /** Whether focus is inside the panel (not on the page heading) and the element wholly in the window. */
  const heldInView = (page: Page, selector: string) =>
    page.evaluate((selector) => {
      const target = document.querySelector(selector);
      if (!target) return "missing";
      const box = target.getBoundingClientRect();
      const bar = document.querySelector(".app-topbar")?.getBoundingClientRect().bottom ?? 0;
      const focus = document.querySelector(".update-panel")?.contains(document.activeElement) ? "" : `focus on ${document.activeElement?.tagName}`;
      return focus || (box.top >= bar - 1 && box.bottom <= innerHeight + 1 ? "ok" : `out of view at ${Math.round(box.top)}..${Math.round(box.bottom)}`);
    }, selector);
  for (const outcome of ["progress", "refused"] as const) {
    const app = await openPages({
      width: 1024,
      height: 700,
      commands: {
        "plugin:resources|close": [{ result: null }],
        "plugin:updater|check": [release(7, "0.5.0")],
        "plugin:updater|download_and_install": [
          outcome === "progress"
            ? { messages: { arg: "onEvent", items: [started(400), chunk(100)] }, hold: true }
            : { reject: "the signature of the downloaded update does not match" },
        ],
      },
    });
    const { page } = app;
    await openWorkspace(app, "settings");
    await checkButton(page).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Download and restart" }).focus();
    await page.keyboard.press("Enter");
    if (outcome === "progress") {
      await expect.poll(() => page.locator(".update-download span").textContent()).toBe("25%");
      await expect.poll(() => heldInView(page, ".update-download")).toBe("ok");
      await page.screenshot({ path: `${paths.screenshots}/updates-downloading-1024.png` });
    } else {
      await expect.poll(() => bodyText(page)).toMatch(/\(UPDATE_INVALID\)$/);
      await expect.poll(() => heldInView(page, ".update-state--error")).toBe("ok");
      // from the outcome one Tab back reaches the check, usable again
      await page.keyboard.press("Shift+Tab");
      expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Check for updates");
      await page.screenshot({ path: `${paths.screenshots}/updates-refused-1024.png` });
    }
    expect(app.errors).toEqual([]);
  }
});
