// Keeps only the newest of overlapping reads: each run takes a number, and an answer is applied
// only while no newer run has started and the owner has not gone away.
export interface LatestOnly<T> {
  run(read: () => Promise<T>): Promise<void>;
  /** Voids every run started so far (a newer start-up, or the component went away). */
  cancel(): void;
}

export function latestOnly<T>(apply: (value: T) => void): LatestOnly<T> {
  let newest = 0;
  return {
    async run(read) {
      const mine = ++newest;
      const value = await read();
      if (mine === newest) apply(value);
    },
    cancel() {
      newest += 1;
    },
  };
}
