// Saving a workbook takes a while before the save dialog: the button says so and takes no second
// press; once saved, the line beside it says where the file went.
import { join } from "node:path";
import type { Route } from "playwright-core";
import { expect, openWorkspace, seedVoters, setupWorkspace, test, type WorkspacePage } from "./harness";

const EXPORTS: { page: WorkspacePage; button: string; path: string; file: string; ready?: string }[] = [
  { page: "voters", button: "Export Excel", path: "/v1/desktop/voters/export.xlsx", file: "voters.xlsx" },
  { page: "imports", button: "Download template", path: "/v1/desktop/imports/template.xlsx", file: "template.xlsx" },
  { page: "reports", button: "Export result", path: "/v1/desktop/reports/export.xlsx", file: "report.xlsx", ready: ".report-output h2" },
];

test("each workbook export reads busy until its dialog, takes one press, and says where it was saved", async ({ service, tempDir, openPages }) => {
  await setupWorkspace(service);
  await seedVoters(service, [{ lastName: "Mensah" }]);
  const app = await openPages({ dialogs: { save: EXPORTS.map((e) => e.file) } });
  const { page } = app;
  for (const { page: name, button, path, file, ready } of EXPORTS) {
    await openWorkspace(app, name);
    if (ready) await page.locator(ready).waitFor();
    const held: Route[] = [];
    await page.route(`**${path}*`, (route) => void held.push(route));
    await page.getByRole("button", { name: button }).click();
    const busy = page.getByRole("button", { name: "Preparing workbook..." });
    await expect.poll(() => busy.isDisabled()).toBe(true);
    await expect.poll(() => held.length).toBe(1);
    // a second press while it works sends nothing (a second request would be held here and never saved)
    await busy.click({ force: true });
    await held[0]!.continue();
    await page.unroute(`**${path}*`);
    // said in the page's one status region, and shown under the button
    const where = `Saved to ${join(tempDir, "files", file)}`;
    await expect.poll(() => page.locator(".app-content [role=status]").allTextContents()).toContain(where);
    expect(await page.locator(".export-action small").textContent()).toBe(where);
    expect(await page.getByRole("button", { name: button }).isDisabled()).toBe(false);
    expect(held).toHaveLength(1);
  }
  expect((await app.commands()).filter((c) => c === "save_xlsx")).toHaveLength(EXPORTS.length);
  expect(app.errors).toEqual([]);
});
