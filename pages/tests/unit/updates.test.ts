import { describe, expect, it } from "vitest";
import { queueText } from "../../src/screens/settings/SettingsScreen";
import { applyUpdateProgress, classifyUpdateError, type UpdateEvent, type UpdateProgress } from "../../src/screens/settings/updates";

const run = (events: UpdateEvent[]) => {
  const seen: (number | undefined)[] = [];
  let p: UpdateProgress = { downloaded: 0, complete: false };
  for (const e of events) {
    p = applyUpdateProgress(p, e);
    seen.push(p.percent);
  }
  return { seen, last: p };
};

describe("download progress", () => {
  it("counts chunks against a known length, rounds, and never passes 100", () => {
    const { seen, last } = run([
      { event: "Started", data: { contentLength: 300 } },
      { event: "Progress", data: { chunkLength: 75 } },
      { event: "Progress", data: { chunkLength: 1 } },
      { event: "Progress", data: { chunkLength: 500 } },
      { event: "Finished" },
    ]);
    expect(seen).toEqual([0, 25, 25, 100, 100]);
    expect(last).toEqual({ downloaded: 576, total: 300, percent: 100, complete: true });
  });

  it.each([
    ["absent", {}],
    ["null", { contentLength: null }],
    ["zero", { contentLength: 0 }],
  ])("a %s length is unknown until the download finishes", (_, data) => {
    const { seen, last } = run([{ event: "Started", data }, { event: "Progress", data: { chunkLength: 4096 } }, { event: "Finished" }]);
    expect(seen).toEqual([undefined, undefined, 100]);
    expect(last.downloaded).toBe(4096);
    expect(last.complete).toBe(true);
  });
});

describe("update failures", () => {
  it.each([
    ["signature verification failed", "check", "UPDATE_INVALID"],
    [new Error("The release JSON could not be parsed"), "check", "UPDATE_INVALID"],
    ["Invalid PubKey", "install", "UPDATE_INVALID"],
    ["the platform linux-x86_64 was not found", "check", "UPDATE_INVALID"],
    ["error sending request: connection refused", "check", "UPDATE_OFFLINE"],
    ["error sending request: connection refused", "install", "UPDATE_INSTALL_FAILED"],
    // "verified" does not contain "verify"
    [new Error("No verified update is ready to install."), "install", "UPDATE_INSTALL_FAILED"],
    [{ message: "bad SEMVER" }, "check", "UPDATE_INVALID"],
    [undefined, "check", "UPDATE_OFFLINE"],
    [42, "install", "UPDATE_INSTALL_FAILED"],
  ] as const)("%o at %s is %s", (failure, step, code) => {
    const result = classifyUpdateError(failure, step);
    expect(result.code).toBe(code);
    expect(result.message.length).toBeGreaterThan(0);
  });
});

it.each([
  [0, "No encrypted events are waiting to send."],
  [1, "1 encrypted event is waiting for delivery."],
  [1234, "1,234 encrypted events are waiting for delivery."],
])("the queue line for %d", (queued, text) => {
  expect(queueText(queued)).toBe(text);
});
