// The keys of a radio group: one Tab stop (the chosen radio), the arrow keys choose the next or
// previous one and move focus with the choice, wrapping at the ends.
import type { KeyboardEvent } from "react";

const STEPS: Record<string, number> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

/** The group's key handler, for radios (role "radio") in the order of `values`. */
export function radioKeys<T>(values: readonly T[], current: T, choose: (value: T) => void) {
  return (event: KeyboardEvent<HTMLElement>) => {
    const step = STEPS[event.key];
    if (!step) return;
    event.preventDefault();
    const at = (values.indexOf(current) + step + values.length) % values.length;
    choose(values[at]);
    event.currentTarget.querySelectorAll<HTMLElement>("[role=radio]")[at]?.focus();
  };
}
