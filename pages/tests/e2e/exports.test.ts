// Saving a workbook takes a while before the save dialog: the button says so and takes no second
// press; once saved, the line beside it says where the file went.
import { join } from "node:path";
import type { Route } from "playwright-core";
import { expect, openWorkspace, paths, seedVoters, setupWorkspace, test, type WorkspacePage } from "./harness";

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

test("the saved line stays on screen on the buttons' side, on one line with the file's name in view, over nothing of the page, and moves nothing", async ({ service, openPages }) => {
  await setupWorkspace(service);
  await seedVoters(service, [{ lastName: "Mensah" }]);
  // a short name, then a long one as a clerk's folder of the day gives, that fits no button's width
  const files = ["voters.xlsx", "tovana-voters-polling-station-12-returning-officer-copy-for-the-count.xlsx"];
  const faults: string[] = [];
  for (const width of [680, 1024]) {
    const app = await openPages({ width, height: 800, dialogs: { save: EXPORTS.flatMap(() => files) } });
    const { page } = app;
    for (const { page: name, ready } of EXPORTS) {
      await openWorkspace(app, name);
      if (ready) await page.locator(ready).waitFor();
      // where the heading's buttons are laid out (offsets: a pressed button's own small shift is no move)
      const buttons = () =>
        page.locator(".page-heading button").evaluateAll((all) =>
          all.map((button) => {
            const b = button as HTMLElement;
            let [x, y] = [0, 0];
            for (let e: HTMLElement | null = b; e; e = e.offsetParent as HTMLElement | null) [x, y] = [x + e.offsetLeft, y + e.offsetTop];
            return `${x},${y},${b.offsetWidth}`;
          }),
        );
      const before = await buttons();
      for (const file of files) {
        await page.locator(".export-action button").click();
        const line = page.locator(".export-action small");
        await expect.poll(() => line.textContent()).toContain(file);
        const at = `${name} at ${width}px, ${file}`;
        const fault = await line.evaluate((small) => {
          const box = small.getBoundingClientRect();
          const heading = small.closest(".page-heading")!;
          const next = heading.nextElementSibling!.getBoundingClientRect();
          const text = [...small.querySelectorAll("*")].flatMap((e) => [...e.childNodes]).find((n) => n.nodeType === Node.TEXT_NODE)!;
          const whole = document.createRange();
          whole.selectNodeContents(text);
          const drawn = whole.getBoundingClientRect();
          const end = document.createRange();
          end.setStart(text, text.textContent!.length - 1);
          end.setEnd(text, text.textContent!.length);
          const last = end.getBoundingClientRect();
          if (box.left < 0 || box.right > document.documentElement.clientWidth) return `off screen: ${box.left}..${box.right}`;
          if (box.bottom > next.top) return `over the page below: ${box.bottom} > ${next.top}`;
          if (box.height > parseFloat(getComputedStyle(small).lineHeight) * 1.5) return `${box.height}px high`;
          if (last.left < box.left || last.right > box.right + 1) return "the file's name is cut";
          // a line that fits stands where the heading's buttons do: at its left on a narrow window, else at its right
          const buttonsLeft = innerWidth <= 680;
          if (drawn.width <= box.width && Math.abs(buttonsLeft ? drawn.left - box.left : drawn.right - box.right) > 1) {
            return `away from the buttons: ${drawn.left}..${drawn.right} in ${box.left}..${box.right}`;
          }
          return "";
        });
        if (fault) faults.push(`${at}: ${fault}`);
      }
      if (JSON.stringify(await buttons()) !== JSON.stringify(before)) faults.push(`${name} at ${width}px: the buttons moved: ${before} → ${await buttons()}`);
    }
    await page.screenshot({ path: join(paths.screenshots, `exports-saved-line-${width}.png`) });
  }
  expect(faults).toEqual([]);
});
