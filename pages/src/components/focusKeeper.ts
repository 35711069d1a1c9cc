// Focus never rests on nothing after an action. When the focused control is removed or hidden by
// what the page did (a form replaced, a page changed), focus goes to the page's heading; when it is
// only disabled while its action runs, it gets the focus back once it is usable again. Screens that
// know a better place (the control that replaced the one used, or the outcome) move focus there
// themselves in the same commit (a layout effect), and then this finds nothing to do.

const usable = (element: HTMLElement) =>
  element.isConnected &&
  !(element as HTMLButtonElement).disabled &&
  element.getClientRects().length > 0 &&
  getComputedStyle(element).visibility !== "hidden";

/** Moves focus to `target`; a heading or notice is made focusable by script first (never a Tab stop). */
export function land(target: HTMLElement | null | undefined): void {
  if (!target) return;
  if (!target.hasAttribute("tabindex") && target.tabIndex < 0) target.tabIndex = -1;
  target.focus();
}

/** Keeps focus inside `box` on something that is shown, for the life of the page. */
export function keepFocus(box: HTMLElement): void {
  // The last control that had the focus inside the box, and whether it lost it by being disabled.
  let last: HTMLElement | null = null;
  let waiting = false;
  let timer = 0;

  const check = () => {
    timer = 0;
    const at = document.activeElement as HTMLElement | null;
    const lost = !at || at === document.body || (box.contains(at) && !usable(at));
    if (!lost || !last) return;
    if (usable(last)) {
      // usable again after its action, or left on purpose (a click on the page's background)
      if (waiting) last.focus();
      else last = null;
    } else if (last.isConnected && last.getClientRects().length > 0) {
      waiting = true;
    } else {
      last = null;
      land([...box.querySelectorAll<HTMLElement>("h1")].find((h) => h.getClientRects().length > 0));
    }
  };
  // After the page's own effects of the same change have run.
  const soon = () => {
    if (!timer) timer = window.setTimeout(check, 0);
  };
  const onFocusIn = (event: FocusEvent) => {
    const target = event.target as HTMLElement;
    last = box.contains(target) ? target : null;
    waiting = false;
  };

  const watcher = new MutationObserver(soon);
  watcher.observe(box, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "class", "hidden"] });
  document.addEventListener("focusin", onFocusIn);
  document.addEventListener("focusout", soon);
}
