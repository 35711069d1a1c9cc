import type { Page } from "playwright-core";

/** Puts the page's timers on Playwright's clock where real time stands and stops it there, so that
 *  a pause the page waits for (a search typed key by key) passes only when the test runs the clock
 *  on (page.clock.runFor), however long a busy machine takes between two keys. */
export async function stopClock(page: Page): Promise<void> {
  await page.clock.install();
  // A second ahead of the page's time, which the calls in between never overtake.
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1_000);
}
