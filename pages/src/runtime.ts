// The start-up handshake: waits until the desktop program reports the local service ready.
import { invoke, isDesktopShell } from "./bridge";
import type { Runtime } from "./api/types";

/** A start-up failure with the support code shown beside its message. */
export class RuntimeStartError extends Error {
  readonly code: string;

  constructor(message: string, code?: string) {
    super(message);
    this.name = "RuntimeStartError";
    this.code = code || "LOCAL_SERVICE_UNAVAILABLE";
  }
}

export const HANDSHAKE_POLL_MS = 150;
export const HANDSHAKE_LIMIT_MS = 15_000;

export const BROWSER_PREVIEW_MESSAGE =
  "Tovana Desktop is open in a browser preview. The preview needs the local service's address and " +
  "token as the build settings VITE_TOVANA_LOCAL_API_URL and VITE_TOVANA_LOCAL_API_TOKEN; open the " +
  "desktop program to use your workspace.";

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Polls desktop_runtime until it is ready (gives it back) or failed (throws), up to `limit` ms. */
export async function RuntimeHandshake(limit = HANDSHAKE_LIMIT_MS): Promise<Runtime> {
  if (!isDesktopShell()) throw new Error(BROWSER_PREVIEW_MESSAGE);
  const started = Date.now();
  while (Date.now() - started < limit) {
    const runtime = await invoke<Runtime>("desktop_runtime");
    if (runtime.status === "ready") return runtime;
    if (runtime.status === "failed") {
      throw new RuntimeStartError(runtime.error || "The local service could not start.", runtime.error_code);
    }
    await wait(HANDSHAKE_POLL_MS);
  }
  throw new RuntimeStartError("The local service took too long to start.", "LOCAL_SERVICE_TIMEOUT");
}
