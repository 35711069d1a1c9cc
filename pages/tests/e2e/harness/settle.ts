import type { Page, Request } from "playwright-core";

/** Lets the page take in answers that have arrived: two frames and a task. */
export const settle = (page: Page) =>
  page.evaluate(() => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)))));

/** Waits until the answer to `request` has wholly reached the page, then lets the page take it in. */
export async function answered(page: Page, request: Request): Promise<void> {
  const response = await request.response();
  await response?.finished();
  await settle(page);
}
