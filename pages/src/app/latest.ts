// Keeps only the newest of overlapping reads: each run takes a number, and an answer is applied
// only while no newer run has started and the owner has not gone away. Every screen guards its
// answers with it, through `useLatest`.
import { useEffect, useState } from "react";

export interface LatestOnly<T> {
  /**
   * Runs a read and applies its answer if it is still the newest; gives whether it was. A failure
   * goes to `fail` under the same condition, or is thrown to the caller when there is no `fail`.
   */
  run(read: () => Promise<T>, fail?: (failure: unknown) => void): Promise<boolean>;
  /** Voids every run started so far (a newer start-up, or the component went away). */
  cancel(): void;
}

export function latestOnly<T>(apply: (value: T) => void): LatestOnly<T> {
  let newest = 0;
  return {
    async run(read, fail) {
      const mine = ++newest;
      try {
        const value = await read();
        if (mine !== newest) return false;
        apply(value);
        return true;
      } catch (failure) {
        if (!fail) throw failure;
        if (mine === newest) fail(failure);
        return false;
      }
    },
    cancel() {
      newest += 1;
    },
  };
}

/** `latestOnly` for a component: made once, and every run voided when the component goes away. */
export function useLatest<T>(apply: (value: T) => void): LatestOnly<T> {
  const [reads] = useState(() => latestOnly(apply));
  useEffect(() => () => reads.cancel(), [reads]);
  return reads;
}
