/*
 * The page bridge: the only module that touches `window.tovanaBridge`.
 *
 * Contract between the pages and the desktop program (the browser tests' shim follows it too).
 *
 * The desktop program injects, before any page script runs, one object `window.tovanaBridge`.
 * It exists only inside the desktop program; a browser preview has none, and every shell-only
 * path asks `isDesktopShell()` first. The object has three members:
 *
 *   invoke(command: string, args: object = {}, options?: object): Promise<unknown>
 *     Runs a command in the desktop program. `args` is sent as JSON (JSON.stringify, so a channel
 *     inside it travels as its text form, below). The promise resolves with the command's result
 *     decoded from JSON (null for commands without a result) or is rejected with the command's
 *     error value exactly as the command gave it: for the desktop program's own commands and the
 *     plugin commands a plain text, never an Error object. `options` is reserved for the framework
 *     (headers of a raw invoke); the pages pass none.
 *
 *   channel(onMessage: (message: unknown) => void): { id: number; toJSON(): string }
 *     Makes an ordered message channel with a fresh numeric id. Passed anywhere inside `args` it
 *     serialises as the text "__tovana_channel__:" + id. The desktop program delivers to it by
 *     calling the bridge's own
 *
 *   __deliver(id: number, item: {index: number, message: unknown} | {index: number, end: true})
 *     `index` counts the channel's messages from 0. A message whose index is ahead of the next
 *     expected one is held until every earlier message was delivered; messages are handed to
 *     onMessage strictly in index order, each once. The end marker carries the index of the last
 *     message + 1 (the count of messages); once every message before it was delivered the
 *     callback is released and later items for that id are ignored. Items for an unknown id are
 *     ignored.
 *
 * Resource handles (the pending update) are numeric `rid`s, released with
 * invoke("plugin:resources|close", {"rid": rid}).
 *
 * Commands the pages invoke:
 *   desktop_runtime                        -> {"status","base_url","token","version","error","error_code"}
 *                                             (all texts; status "starting" | "ready" | "failed")
 *   save_xlsx {"path", "bytes": [0..255]}  -> null; rejects "Tovana exports must use the .xlsx extension."
 *                                             or "Tovana could not save the Excel file."
 *   restart_local_service                  -> null
 *   plugin:dialog|open {"options": {multiple?, directory?, filters?}} -> path text, list of paths or null
 *   plugin:dialog|save {"options": {defaultPath?, filters?: [{name, extensions}]}} -> path text or null
 *   plugin:dialog|confirm {"message"}      -> true or false (the native yes/no question)
 *   plugin:dialog|message {"message"}      -> null (the native message box)
 *   plugin:opener|open_url {"url"}         -> null (http, https, mailto and tel only)
 *   plugin:resources|close {"rid"}         -> null
 *   plugin:process|restart                 -> does not return
 *   plugin:updater|check {"timeout"}       -> null (no update) or {"rid", "version", "currentVersion", "body"?, "date"?}
 *                                             (rid: the handle of the pending update)
 *   plugin:updater|download_and_install {"rid", "onEvent": channel, "timeout"} -> null once installed;
 *                                             onEvent gets, in order, {"event":"Started","data":{"contentLength"?}},
 *                                             {"event":"Progress","data":{"chunkLength"}} ..., {"event":"Finished"}
 *   plugin:updater|rollback_notice         -> null, or once after a release could not start and the previous
 *                                             one went back: {"version" (the release undone), "currentVersion"}
 *   plugin:updater|download, |install      (granted; the pages do not use them)
 *   Timeouts are in milliseconds; updater failures reject with a plain text.
 * Dialog option objects are frozen before they are sent.
 *
 * The token that desktop_runtime returns is kept in memory only; the pages send it back in the
 * "X-Tovana-Bootstrap" header and nowhere else.
 */

export type InvokeArgs = Record<string, unknown>;

export interface BridgeChannel {
  readonly id: number;
  toJSON(): string;
}

export interface ChannelItem {
  index: number;
  message?: unknown;
  end?: boolean;
}

export interface TovanaBridge {
  invoke(command: string, args?: InvokeArgs, options?: Record<string, unknown>): Promise<unknown>;
  channel(onMessage: (message: unknown) => void): BridgeChannel;
  __deliver(id: number, item: ChannelItem): void;
}

declare global {
  interface Window {
    tovanaBridge?: TovanaBridge;
  }
}

function bridge(): TovanaBridge | undefined {
  return typeof window === "undefined" ? undefined : window.tovanaBridge;
}

/** True when the desktop program's page bridge is present on the window. */
export function isDesktopShell(): boolean {
  const b = bridge();
  return b !== undefined && b !== null && typeof b.invoke === "function";
}

/** Runs a command of the desktop program; rejects with the command's own error value. */
export function invoke<T = unknown>(command: string, args: InvokeArgs = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error("The desktop bridge is not available."));
  return b.invoke(command, args) as Promise<T>;
}

/** Makes an ordered message channel to pass inside the arguments of `invoke`. */
export function channel<T = unknown>(onMessage: (message: T) => void): BridgeChannel {
  const b = bridge();
  if (!b) throw new Error("The desktop bridge is not available.");
  return b.channel(onMessage as (message: unknown) => void);
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The native open dialog: a path, a list of paths, or null when cancelled. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options: Object.freeze({ ...options }) });
}

/** The native save dialog: the chosen path, or null when cancelled. */
export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { options: Object.freeze({ ...options }) });
}

/** Releases a resource handle of the desktop program. */
export function closeResource(rid: number): Promise<void> {
  return invoke<void>("plugin:resources|close", { rid });
}
