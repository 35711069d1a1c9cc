// What a status region announces. Some web engines tell a screen reader of a live region only when
// an element is added to it, so each message must arrive as a new element of the region.
import type { Locator } from "playwright-core";

/**
 * Watches the region from now on; the answer reads the texts of the elements added to it (as its
 * own children), oldest first.
 */
export async function announcements(region: Locator): Promise<() => Promise<string[]>> {
  await region.evaluate((box) => {
    const added: string[] = [];
    (box as unknown as { added: string[] }).added = added;
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) if (node instanceof Element) added.push(node.textContent ?? "");
      }
    }).observe(box, { childList: true });
  });
  return () => region.evaluate((box) => [...(box as unknown as { added: string[] }).added]);
}
