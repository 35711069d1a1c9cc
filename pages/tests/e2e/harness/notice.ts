import type { Locator } from "playwright-core";

/** A notice's own message, without the text of the buttons it offers ("Try again"). */
export const noticeText = (notice: Locator) =>
  notice.evaluate((box) =>
    [...box.childNodes]
      .filter((node) => !(node instanceof HTMLButtonElement))
      .map((node) => node.textContent)
      .join(""),
  );
