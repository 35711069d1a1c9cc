import { expect, it } from "vitest";
import { latestOnly } from "../../src/app/latest";

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

it("an older answer that arrives after a newer one changes nothing", async () => {
  const applied: string[] = [];
  const reads = latestOnly<string>((v) => applied.push(v));
  const older = deferred<string>();
  const newer = deferred<string>();
  const first = reads.run(() => older.promise);
  const second = reads.run(() => newer.promise);
  newer.resolve("locked");
  await second;
  older.resolve("unlocked");
  await first;
  expect(applied).toEqual(["locked"]);
});

it("nothing is applied after cancel, and a later run applies again", async () => {
  const applied: string[] = [];
  const reads = latestOnly<string>((v) => applied.push(v));
  const pending = deferred<string>();
  const run = reads.run(() => pending.promise);
  reads.cancel();
  pending.resolve("unlocked");
  await run;
  await reads.run(async () => "locked");
  expect(applied).toEqual(["locked"]);
});

it("a failed read is passed to the caller", async () => {
  const reads = latestOnly<string>(() => {});
  await expect(reads.run(async () => Promise.reject(new Error("local service error")))).rejects.toThrow("local service error");
});

it("with a failure handler, only the newest run's failure reaches it", async () => {
  const failed: string[] = [];
  const reads = latestOnly<string>(() => {});
  const older = deferred<string>();
  const first = reads.run(() => older.promise.then(() => Promise.reject(new Error("older"))), (f) => failed.push((f as Error).message));
  const second = reads.run(() => Promise.reject(new Error("newer")), (f) => failed.push((f as Error).message));
  expect(await second).toBe(false);
  older.resolve("");
  expect(await first).toBe(false);
  expect(failed).toEqual(["newer"]);
});
