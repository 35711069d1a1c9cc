import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { ImportJob } from "../../src/api/types";
import { importStatusLabel } from "../../src/screens/imports/ImportBlocks";
import { jobFollower, progressPercent, selectedSizeText } from "../../src/screens/imports/importJob";

function job(overrides: Partial<ImportJob> = {}): ImportJob {
  return {
    id: "job-1",
    filename: "voters.xlsx",
    mode: "supplementary",
    strategy: "skip",
    status: "processing",
    total_rows: 0,
    processed_rows: 0,
    inserted_rows: 0,
    updated_rows: 0,
    skipped_rows: 0,
    failed_rows: 0,
    started_at: "2026-05-01T08:00:00Z",
    ...overrides,
  };
}

test.each([
  ["validating", "Validating"],
  ["processing", "Processing"],
  ["completed", "Completed"],
  ["completed_with_errors", "Completed with notes"],
  ["failed", "Could not process"],
  ["paused", "paused"],
  ["toString", "toString"],
])("importStatusLabel(%s) is %s", (status, label) => {
  expect(importStatusLabel(status)).toBe(label);
});

test.each([
  [{ processed_rows: 40, total_rows: 160 }, 25],
  [{ processed_rows: 1, total_rows: 3 }, 33],
  [{ processed_rows: 2, total_rows: 3 }, 67],
  [{ status: "validating" as const, total_rows: 0 }, 8],
  [{ status: "processing" as const, total_rows: 0 }, 0],
  [{ status: "validating" as const, processed_rows: 3, total_rows: 6 }, 50],
])("progress of %o is %d%%", (counters, percent) => {
  expect(progressPercent(job(counters))).toBe(percent);
});

test("the chosen file's size in KB with one decimal", () => {
  expect(selectedSizeText(12_800)).toBe("12.5 KB selected");
  expect(selectedSizeText(100)).toBe("0.1 KB selected");
});

describe("following a job", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  /** A loader whose answers the test hands out one by one, counting readings on their way. */
  function scriptedLoader() {
    const pending: { id: string; resolve: (j: ImportJob) => void; reject: (e: Error) => void }[] = [];
    let inFlight = 0;
    let mostInFlight = 0;
    const load = vi.fn((id: string) => {
      inFlight += 1;
      mostInFlight = Math.max(mostInFlight, inFlight);
      return new Promise<ImportJob>((resolve, reject) => {
        const settle = <T>(f: (v: T) => void) => (v: T) => {
          inFlight -= 1;
          f(v);
        };
        pending.push({ id, resolve: settle(resolve), reject: settle(reject) });
      });
    });
    return { load, pending, mostInFlight: () => mostInFlight };
  }

  test("one reading at a time, 350 ms after the previous answer, until a final status", async () => {
    const loader = scriptedLoader();
    const onJob = vi.fn();
    const onFinished = vi.fn();
    const follower = jobFollower({ load: loader.load, onJob, onFinished });
    follower.follow(job());

    await vi.advanceTimersByTimeAsync(349);
    expect(loader.load).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(loader.load).toHaveBeenCalledTimes(1);
    // a slow answer: no second reading is asked while the first is on its way
    await vi.advanceTimersByTimeAsync(2000);
    expect(loader.load).toHaveBeenCalledTimes(1);
    loader.pending.shift()!.resolve(job({ processed_rows: 5, total_rows: 10 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(onJob).toHaveBeenLastCalledWith(expect.objectContaining({ processed_rows: 5, issues: [] }));

    // a failed reading is passed over and the next one follows
    await vi.advanceTimersByTimeAsync(350);
    loader.pending.shift()!.reject(new Error("network"));
    await vi.advanceTimersByTimeAsync(350);
    expect(loader.load).toHaveBeenCalledTimes(3);
    loader.pending.shift()!.resolve(job({ status: "completed", processed_rows: 10, total_rows: 10 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(onFinished).toHaveBeenCalledTimes(1);
    // a job read without "issues" has none
    expect(onFinished.mock.calls[0][0].issues).toEqual([]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(loader.load).toHaveBeenCalledTimes(3);
    expect(loader.mostInFlight()).toBe(1);
  });

  test("a job shown while a reading of the earlier one is on its way never gets that reading", async () => {
    const loader = scriptedLoader();
    const onJob = vi.fn();
    const onFinished = vi.fn();
    const follower = jobFollower({ load: loader.load, onJob, onFinished });
    follower.follow(job({ id: "a" }));
    await vi.advanceTimersByTimeAsync(350);
    expect(loader.pending.map((p) => p.id)).toEqual(["a"]);

    follower.follow(job({ id: "b" }));
    await vi.advanceTimersByTimeAsync(350);
    // b's first reading waits until a's has settled
    expect(loader.load).toHaveBeenCalledTimes(1);
    loader.pending.shift()!.resolve(job({ id: "a", status: "completed" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(onJob).not.toHaveBeenCalled();
    expect(onFinished).not.toHaveBeenCalled();
    expect(loader.pending.map((p) => p.id)).toEqual(["b"]);

    loader.pending.shift()!.resolve(job({ id: "b", issues: [{ id: "i", row_number: 2, regnum: "R", field: "row", severity: "error", message: "m" }] }));
    await vi.advanceTimersByTimeAsync(0);
    expect(onJob).toHaveBeenCalledTimes(1);
    expect(onJob.mock.calls[0][0].id).toBe("b");

    // an answer naming another job than the one asked for is dropped, and so is anything after stop
    await vi.advanceTimersByTimeAsync(350);
    loader.pending.shift()!.resolve(job({ id: "a" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(onJob).toHaveBeenCalledTimes(1);
    follower.follow(job({ id: "c" }));
    follower.stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(loader.load).toHaveBeenCalledTimes(3);
  });

  test("a job already at a final status is not polled", async () => {
    const loader = scriptedLoader();
    const follower = jobFollower({ load: loader.load, onJob: vi.fn(), onFinished: vi.fn() });
    for (const status of ["completed", "completed_with_errors", "failed"] as const) follower.follow(job({ status }));
    await vi.advanceTimersByTimeAsync(5000);
    expect(loader.load).not.toHaveBeenCalled();
  });
});
