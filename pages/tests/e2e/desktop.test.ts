import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { expect, setupWorkspace, test } from "./harness";

test("a workbook saved through saveWorkbook lands in the chosen file with the service's bytes", async ({ service, tempDir, openPages }) => {
  await setupWorkspace(service);
  const app = await openPages({ dialogs: { save: ["template.xlsx", null] } });
  await expect.poll(() => app.page.locator("main[data-screen=workspace]").count()).toBe(1);
  await app.loadPageModules();

  const outcome = await app.page.evaluate(async (runtime) => {
    const pages = window.__pages!;
    const data = await pages.LocalApiClient(runtime).importTemplate();
    const saved = [await pages.saveWorkbook(data, "tovana-voter-import-template.xlsx"), await pages.saveWorkbook(data, "again.xlsx")];
    return { saved, bytes: Array.from(new Uint8Array(await data.arrayBuffer())) };
  }, service.runtime());
  expect(outcome.saved).toEqual([true, false]);

  const expected = Buffer.from(outcome.bytes);
  const saved = await readFile(join(tempDir, "files", "template.xlsx"));
  expect(saved.subarray(0, 2).toString()).toBe("PK");
  expect(saved.equals(expected)).toBe(true);

  const invokes = (await app.invokes()).filter((i) => i.command !== "desktop_runtime");
  expect(invokes).toEqual([
    {
      command: "plugin:dialog|save",
      args: {
        options: { defaultPath: "tovana-voter-import-template.xlsx", filters: [{ name: "Excel workbook", extensions: ["xlsx"] }] },
      },
    },
    { command: "save_xlsx", args: { path: join(tempDir, "files", "template.xlsx"), bytes: expected.length } },
    // the cancelled dialog: nothing is saved
    { command: "plugin:dialog|save", args: { options: { defaultPath: "again.xlsx", filters: [{ name: "Excel workbook", extensions: ["xlsx"] }] } } },
  ]);
});

test("a refused save_xlsx reaches the caller as the desktop program's plain text", async ({ service, openPages }) => {
  await setupWorkspace(service);
  const app = await openPages({ dialogs: { save: ["report.xls"] } });
  await expect.poll(() => app.page.locator("main[data-screen=workspace]").count()).toBe(1);
  await app.loadPageModules();
  const rejection = await app.page.evaluate(async () => {
    try {
      await window.__pages!.saveWorkbook(new Blob([new Uint8Array([1, 2])]), "report.xlsx");
      return "saved";
    } catch (failure) {
      return failure;
    }
  });
  expect(rejection).toBe("Tovana exports must use the .xlsx extension.");
});
