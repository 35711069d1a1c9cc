// The browser tests' stand-in for the desktop program's page bridge (the contract in
// src/bridge.ts). `installShim` is serialised into the page as an init script, so it must not
// refer to anything outside its own body.

import type { Runtime } from "../../../src/api/types";

/** One scripted answer of desktop_runtime: "ready" (the test's service), a snapshot, or a rejection. */
export type SnapshotStep = "ready" | (Partial<Runtime> & { status: Runtime["status"] }) | { reject: string };

/** One scripted answer of any other command; the last one of a list repeats. */
export interface CommandAnswer {
  result?: unknown;
  reject?: unknown;
  /** Messages delivered, in order, to the channel passed as args[arg] before the result. */
  messages?: { arg: string; items: unknown[] };
  /** After the messages, never answer (a download still under way, a restart that does not return). */
  hold?: boolean;
}

export interface ShimConfig {
  ready: Runtime;
  snapshots: SnapshotStep[];
  afterRestart: SnapshotStep[];
  dialogs: {
    save: (string | null)[];
    open: (string | string[] | null)[];
    confirm: boolean[];
  };
  commands: Record<string, CommandAnswer[]>;
}

export interface InvokeRecord {
  command: string;
  /** The arguments as sent; a "bytes" array is recorded as its length. */
  args: Record<string, unknown>;
}

export interface ShimState {
  invokes: InvokeRecord[];
}

declare global {
  interface Window {
    __tovanaShim?: ShimState;
    __tovanaShimHost?: (op: string, payload: unknown) => Promise<unknown>;
  }
}

export function installShim(config: ShimConfig): void {
  const state: ShimState = { invokes: [] };
  Object.defineProperty(window, "__tovanaShim", { value: state });

  let ready = config.ready;
  let snapshots = config.snapshots.slice();
  const dialogs = {
    save: config.dialogs.save.slice(),
    open: config.dialogs.open.slice(),
    confirm: config.dialogs.confirm.slice(),
  };
  const commands: Record<string, CommandAnswer[]> = {};
  for (const [name, answers] of Object.entries(config.commands)) commands[name] = answers.slice();

  const empty: Runtime = { status: "starting", base_url: "", token: "", version: "", error: "", error_code: "" };
  const next = <T>(list: T[]): T | undefined => (list.length > 1 ? list.shift() : list[0]);
  const host = (op: string, payload: unknown) => {
    const call = window.__tovanaShimHost;
    if (!call) return Promise.reject("The test host is not connected.");
    return call(op, payload);
  };

  // Ordered channels, as the desktop program keeps them.
  let channelIds = 0;
  const channels = new Map<number, { onMessage: (m: unknown) => void; next: number; held: Map<number, unknown>; end?: number }>();
  const deliver = (id: number, item: { index: number; message?: unknown; end?: boolean }) => {
    const ch = channels.get(id);
    if (!ch) return;
    if (item.end) ch.end = item.index;
    else if (item.index >= ch.next) ch.held.set(item.index, item.message);
    while (ch.held.has(ch.next)) {
      const message = ch.held.get(ch.next);
      ch.held.delete(ch.next);
      ch.next += 1;
      ch.onMessage(message);
    }
    if (ch.end !== undefined && ch.next >= ch.end) channels.delete(id);
  };
  const channel = (onMessage: (m: unknown) => void) => {
    const id = ++channelIds;
    channels.set(id, { onMessage, next: 0, held: new Map() });
    return { id, toJSON: () => `__tovana_channel__:${id}` };
  };

  const snapshot = (): Promise<unknown> => {
    const step = next(snapshots) ?? "ready";
    if (step === "ready") return Promise.resolve({ ...ready });
    if ("reject" in step) return Promise.reject(step.reject);
    return Promise.resolve({ ...empty, ...step });
  };

  const run = async (command: string, args: Record<string, unknown>): Promise<unknown> => {
    switch (command) {
      case "desktop_runtime":
        return snapshot();
      case "restart_local_service":
        ready = (await host("restart", null)) as Runtime;
        snapshots = config.afterRestart.slice();
        return null;
      case "save_xlsx":
        return host("save_xlsx", args);
      case "plugin:dialog|save":
        return next(dialogs.save) ?? null;
      case "plugin:dialog|open":
        return next(dialogs.open) ?? null;
      case "plugin:dialog|confirm":
        return next(dialogs.confirm) ?? false;
      case "plugin:dialog|message":
        return null;
    }
    const answer = commands[command] ? next(commands[command]) : undefined;
    if (!answer) throw `Command ${command} not allowed.`;
    if (answer.messages) {
      const ref = String(args[answer.messages.arg] ?? "");
      const id = Number(ref.replace("__tovana_channel__:", ""));
      answer.messages.items.forEach((message, index) => deliver(id, { index, message }));
      deliver(id, { index: answer.messages.items.length, end: true });
    }
    if (answer.hold) return new Promise(() => undefined);
    if ("reject" in answer) throw answer.reject;
    return answer.result ?? null;
  };

  const invoke = (command: string, args: Record<string, unknown> = {}) => {
    // The bridge sends JSON: channels become their text form, and the record keeps what was sent.
    const sent = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
    const recorded = { ...sent };
    if (Array.isArray(recorded.bytes)) recorded.bytes = recorded.bytes.length;
    state.invokes.push({ command, args: recorded });
    return run(command, sent);
  };

  Object.defineProperty(window, "tovanaBridge", {
    value: Object.freeze({ invoke, channel, __deliver: deliver }),
  });
}

declare global {
  interface Window {
    __pages?: typeof import("./page-modules");
  }
}
