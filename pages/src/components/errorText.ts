// The text a page shows for a failure: an error object's message, else the page's own fallback
// (the desktop program's commands reject with plain texts, which pages do not show).
export function errorText(failure: unknown, fallback: string): string {
  return failure instanceof Error && failure.message ? failure.message : fallback;
}

/**
 * Puts a refused step's message in view and gives focus to the input it concerns, if any,
 * without scrolling that input over the message.
 */
export function showRefusal(message: Element | null, input?: HTMLElement) {
  input?.focus({ preventScroll: true });
  message?.scrollIntoView({ block: "nearest" });
}

/**
 * The text of a read that failed: the service's own message, else the page's fallback. A request
 * that got no answer at all rejects with the browser's network error, whose text tells a clerk
 * nothing, so it gets the fallback too.
 */
export function readFailure(failure: unknown, fallback: string): string {
  return failure instanceof TypeError ? fallback : errorText(failure, fallback);
}
