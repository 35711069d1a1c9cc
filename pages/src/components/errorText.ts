// The text a page shows for a failure: an error object's message, else the page's own fallback
// (the desktop program's commands reject with plain texts, which pages do not show).
export function errorText(failure: unknown, fallback: string): string {
  return failure instanceof Error && failure.message ? failure.message : fallback;
}
