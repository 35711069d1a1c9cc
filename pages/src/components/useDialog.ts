// A panel that behaves as a modal dialog while open: focus moves in (to its first input, else its
// first control), Tab and Shift+Tab go round inside it, Escape closes it, and on closing focus goes
// back to the control that opened it. Spread the answer onto the panel.
import { useEffect, useRef, type KeyboardEvent } from "react";

const CONTROLS = ":is(button,input,select,textarea):enabled,a[href]";

export function useDialog<T extends HTMLElement>(open: boolean, close: () => void) {
  const ref = useRef<T>(null);

  useEffect(() => {
    if (!open) return;
    const opener = document.activeElement as HTMLElement | null;
    const box = ref.current;
    (box?.querySelector<HTMLElement>("input") ?? box?.querySelector<HTMLElement>(CONTROLS))?.focus();
    return () => opener?.focus();
  }, [open]);

  const onKeyDown = (event: KeyboardEvent<T>) => {
    if (!open) return;
    if (event.key === "Escape") close();
    if (event.key !== "Tab") return;
    const controls = [...event.currentTarget.querySelectorAll<HTMLElement>(CONTROLS)];
    if (event.shiftKey) controls.reverse();
    if (document.activeElement === controls.at(-1)) {
      event.preventDefault();
      controls[0].focus();
    }
  };

  return { ref, onKeyDown };
}
