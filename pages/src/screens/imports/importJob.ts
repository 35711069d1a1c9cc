// What the imports page derives from an import job, and the follower that polls a running job.
import type { ImportJob } from "../../api/types";

export const POLL_INTERVAL_MS = 350;

export function isRunning(status: string): boolean {
  return status === "validating" || status === "processing";
}

/** A job as the page keeps it: a job read without "issues" has none. */
export function withIssues(job: ImportJob): ImportJob {
  return { ...job, issues: job.issues ?? [] };
}

export function progressPercent(job: ImportJob): number {
  if (job.total_rows > 0) return Math.round((job.processed_rows / job.total_rows) * 100);
  return job.status === "validating" ? 8 : 0;
}

/** "12.5 KB selected" for a chosen file of 12,800 bytes. */
export function selectedSizeText(bytes: number): string {
  return `${(bytes / 1024).toFixed(1)} KB selected`;
}

export interface JobFollower {
  /** Shows this job from now on: polls it while it runs, drops answers of any job shown before. */
  follow(job: ImportJob): void;
  /** Stops polling and voids any answer still on its way. */
  stop(): void;
}

interface FollowerOptions {
  load(id: string): Promise<ImportJob>;
  /** A newer reading of the job being followed. */
  onJob(job: ImportJob): void;
  /** The followed job reached a final status. */
  onFinished(job: ImportJob): void;
  interval?: number;
}

/**
 * Polls with one time-out at a time, each started only after the previous answer arrived, so a
 * slow service never has two readings of a job asked at once. Every follow or stop starts a new
 * generation; an answer of an older generation, or for another job, changes nothing.
 */
export function jobFollower({ load, onJob, onFinished, interval = POLL_INTERVAL_MS }: FollowerOptions): JobFollower {
  let generation = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  // The reading on its way, if any: a new job's first tick waits for it to settle.
  let inFlight: Promise<unknown> = Promise.resolve();

  const clear = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };

  const schedule = (mine: number, id: string) => {
    timer = setTimeout(() => {
      timer = undefined;
      void tick(mine, id);
    }, interval);
  };

  const tick = async (mine: number, id: string) => {
    await inFlight;
    if (mine !== generation) return;
    const reading = load(id);
    inFlight = reading.catch(() => undefined);
    let job: ImportJob;
    try {
      job = await reading;
    } catch {
      // A failed reading is passed over; the next one follows.
      if (mine === generation) schedule(mine, id);
      return;
    }
    if (mine !== generation || job.id !== id) return;
    const shown = withIssues(job);
    onJob(shown);
    if (isRunning(shown.status)) schedule(mine, id);
    else onFinished(shown);
  };

  return {
    follow(job) {
      generation += 1;
      clear();
      if (isRunning(job.status)) schedule(generation, job.id);
    },
    stop() {
      generation += 1;
      clear();
    },
  };
}
