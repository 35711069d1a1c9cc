import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LocalApiClient } from "../../src/api/client";
import {
  chooseBackupDestination,
  chooseBackupSource,
  confirmAction,
  openExternalUrl,
  queueTelemetryEvent,
  saveWorkbook,
} from "../../src/desktop";
import { RuntimeHandshake, RuntimeStartError } from "../../src/runtime";

type Answer = (args: Record<string, unknown>) => unknown;

/** A desktop window whose bridge answers each command with `answers[command]`; records invokes. */
function shell(answers: Record<string, Answer>) {
  const calls: [string, Record<string, unknown>][] = [];
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, JSON.parse(JSON.stringify(args))]);
    const answer = answers[command];
    if (!answer) throw `Command ${command} not allowed.`;
    return answer(args);
  });
  vi.stubGlobal("window", { tovanaBridge: { invoke, channel: vi.fn(), __deliver: vi.fn() } });
  return calls;
}

const runtime = (status: string, extra: Record<string, string> = {}) => ({
  status,
  base_url: "",
  token: "",
  version: "",
  error: "",
  error_code: "",
  ...extra,
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("RuntimeHandshake", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it("finds a service that is ready after 200 ms on the third call, 150 ms apart", async () => {
    const started = Date.now();
    const calls = shell({
      desktop_runtime: () =>
        Date.now() - started >= 200 ? runtime("ready", { base_url: "http://127.0.0.1:4000", token: "f".repeat(64) }) : runtime("starting"),
    });
    const result = RuntimeHandshake();
    await vi.advanceTimersByTimeAsync(300);
    await expect(result).resolves.toMatchObject({ status: "ready", base_url: "http://127.0.0.1:4000" });
    expect(calls).toHaveLength(3);
  });

  it("gives up after 15 s with LOCAL_SERVICE_TIMEOUT, the last call just under the limit", async () => {
    const started = Date.now();
    const times: number[] = [];
    shell({
      desktop_runtime: () => {
        times.push(Date.now() - started);
        return runtime("starting");
      },
    });
    const result = RuntimeHandshake();
    const outcome = expect(result).rejects.toMatchObject({
      name: "RuntimeStartError",
      message: "The local service took too long to start.",
      code: "LOCAL_SERVICE_TIMEOUT",
    });
    await vi.advanceTimersByTimeAsync(16_000);
    await outcome;
    expect(times).toHaveLength(100);
    expect(times[99]).toBe(14_850);
  });

  it.each([
    [runtime("failed", { error: "Tovana could not reserve a private local connection.", error_code: "LOCAL_PORT_UNAVAILABLE" }),
      "Tovana could not reserve a private local connection.", "LOCAL_PORT_UNAVAILABLE"],
    [runtime("failed", { error_code: "LOCAL_SERVICE_EXITED" }), "The local service could not start.", "LOCAL_SERVICE_EXITED"],
    [runtime("failed"), "The local service could not start.", "LOCAL_SERVICE_UNAVAILABLE"],
  ])("a failed snapshot becomes a RuntimeStartError (%#)", async (snapshot, message, code) => {
    shell({ desktop_runtime: () => snapshot });
    const failure = await RuntimeHandshake().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(RuntimeStartError);
    expect(failure).toMatchObject({ message, code });
  });

  it("ends with a rejected invoke's own value", async () => {
    shell({
      desktop_runtime: () => {
        throw "Desktop runtime state is unavailable.";
      },
    });
    await expect(RuntimeHandshake()).rejects.toBe("Desktop runtime state is unavailable.");
  });

  it("outside the desktop program throws a plain error naming the two preview settings", async () => {
    const failure = await RuntimeHandshake().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect(failure).not.toBeInstanceOf(RuntimeStartError);
    expect((failure as Error).message).toMatch(/VITE_TOVANA_LOCAL_API_URL.*VITE_TOVANA_LOCAL_API_TOKEN/);
  });
});

describe("saveWorkbook in the desktop program", () => {
  const workbook = () => new Blob([new Uint8Array([80, 75, 0, 255])]);
  const dialog = {
    options: { defaultPath: "tovana-voters.xlsx", filters: [{ name: "Excel workbook", extensions: ["xlsx"] }] },
  };

  it("a cancelled dialog gives false and saves nothing", async () => {
    const calls = shell({ "plugin:dialog|save": () => null, save_xlsx: () => null });
    await expect(saveWorkbook(workbook(), "tovana-voters.xlsx")).resolves.toBe(false);
    expect(calls).toEqual([["plugin:dialog|save", dialog]]);
  });

  it("a chosen path gets the bytes as numbers through save_xlsx", async () => {
    const calls = shell({ "plugin:dialog|save": () => "/home/clerk/voters.xlsx", save_xlsx: () => null });
    await expect(saveWorkbook(workbook(), "tovana-voters.xlsx")).resolves.toBe(true);
    expect(calls[1]).toEqual(["save_xlsx", { path: "/home/clerk/voters.xlsx", bytes: [80, 75, 0, 255] }]);
  });

  it("a refusal of save_xlsx is thrown as its text", async () => {
    shell({
      "plugin:dialog|save": () => "/home/clerk/voters.xlsx",
      save_xlsx: () => {
        throw "Tovana could not save the Excel file.";
      },
    });
    await expect(saveWorkbook(workbook(), "tovana-voters.xlsx")).rejects.toBe("Tovana could not save the Excel file.");
  });

  it("freezes the dialog options it sends", async () => {
    let sent: unknown;
    shell({ "plugin:dialog|save": (args) => ((sent = args.options), null) });
    await saveWorkbook(workbook(), "x.xlsx");
    expect(Object.isFrozen(sent)).toBe(true);
  });
});

describe("backup paths", () => {
  const filter = [{ name: "Tovana encrypted backup", extensions: ["tovana-backup"] }];

  it.each([
    ["/backups/a.tovana-backup", "/backups/a.tovana-backup"],
    [null, undefined],
    ["", undefined],
  ])("destination dialog answer %j gives %j", async (answer, expected) => {
    const calls = shell({ "plugin:dialog|save": () => answer });
    await expect(chooseBackupDestination()).resolves.toBe(expected);
    expect(calls).toEqual([["plugin:dialog|save", { options: { defaultPath: "tovana-workspace.tovana-backup", filters: filter } }]]);
  });

  it.each([
    ["/backups/a.tovana-backup", "/backups/a.tovana-backup"],
    [["/backups/a.tovana-backup"], undefined],
    [null, undefined],
    ["", undefined],
  ])("source dialog answer %j gives %j", async (answer, expected) => {
    const calls = shell({ "plugin:dialog|open": () => answer });
    await expect(chooseBackupSource()).resolves.toBe(expected);
    expect(calls).toEqual([["plugin:dialog|open", { options: { multiple: false, directory: false, filters: filter } }]]);
  });

  it("a browser preview asks with prompts", async () => {
    const prompt = vi.fn((_text: string, _value?: string) => "/tmp/x.tovana-backup" as string | null);
    vi.stubGlobal("window", { prompt });
    await expect(chooseBackupDestination()).resolves.toBe("/tmp/x.tovana-backup");
    prompt.mockReturnValueOnce(null);
    await expect(chooseBackupSource()).resolves.toBeUndefined();
    expect(prompt.mock.calls).toEqual([["Backup destination path", "tovana-workspace.tovana-backup"], ["Tovana backup path"]]);
  });
});

describe("confirmAction", () => {
  it.each([
    [true, true],
    [false, false],
  ])("in the desktop program waits for the native answer %j", async (answer, expected) => {
    const calls = shell({ "plugin:dialog|confirm": () => answer });
    await expect(confirmAction("Replace the current workspace?")).resolves.toBe(expected);
    expect(calls).toEqual([["plugin:dialog|confirm", { message: "Replace the current workspace?" }]]);
  });

  it("in a browser uses window.confirm", async () => {
    const confirm = vi.fn(() => false);
    vi.stubGlobal("window", { confirm });
    await expect(confirmAction("Remove?")).resolves.toBe(false);
    expect(confirm).toHaveBeenCalledWith("Remove?");
  });

  it("bounds a question holding a hostile name: one line, 320 characters, its end kept", async () => {
    const calls = shell({ "plugin:dialog|confirm": () => true });
    const tail = " from this computer? No cloud or local records will be deleted.";
    await confirmAction(`Remove ${"Line\n".repeat(300)}${tail}`);
    await confirmAction(`Remove ${"𝒜".repeat(400)}${tail}`);
    const [lines, astral] = calls.map(([, args]) => args.message as string);
    expect(lines).not.toMatch(/\n/);
    for (const message of [lines!, astral!]) {
      expect(Array.from(message)).toHaveLength(320);
      expect(message.startsWith("Remove ")).toBe(true);
      expect(message.endsWith(tail)).toBe(true);
    }
    // a surrogate pair is never cut in half
    expect(astral).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])/);
  });
});

describe("openExternalUrl and queueTelemetryEvent", () => {
  it("opens through the opener in the desktop program and a new window in a browser", async () => {
    const calls = shell({ "plugin:opener|open_url": () => null });
    await openExternalUrl("https://hq.example.org/w");
    expect(calls).toEqual([["plugin:opener|open_url", { url: "https://hq.example.org/w" }]]);

    const open = vi.fn();
    vi.stubGlobal("window", { open });
    await openExternalUrl("mailto:help@example.org");
    expect(open).toHaveBeenCalledWith("mailto:help@example.org", "_blank", "noopener,noreferrer");
  });

  it("a failing telemetry call is swallowed", async () => {
    const queueTelemetry = vi.fn(async () => {
      throw new Error("Unlock this workspace to continue.");
    });
    const client = { queueTelemetry } as unknown as LocalApiClient;
    await expect(queueTelemetryEvent(client, { name: "page_viewed", properties: { page: "cloud" } })).resolves.toBeUndefined();
    expect(queueTelemetry).toHaveBeenCalledWith("page_viewed", { page: "cloud" });
  });
});
