import { expect, test } from "./harness";

test("two starting snapshots then ready: the start-up screen, then the set-up panel of a fresh workspace", async ({ openPages }) => {
  const app = await openPages({ snapshots: [{ status: "starting" }, { status: "starting" }, "ready"] });
  const { page } = app;
  await expect.poll(() => page.locator("main[data-screen=setup]").count()).toBe(1);
  expect((await app.commands()).filter((c) => c === "desktop_runtime")).toHaveLength(3);
  expect(app.errors).toEqual([]);
});
