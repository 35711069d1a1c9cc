// The self-updater as the settings page drives it: check, download and install with progress,
// restart, and the codes a failure is shown with. The commands' shapes are in src/bridge.ts.
import { channel, closeResource, invoke } from "../../bridge";

export type UpdateErrorCode = "UPDATE_OFFLINE" | "UPDATE_INVALID" | "UPDATE_INSTALL_FAILED";

export const updateErrorMessages: Record<UpdateErrorCode, string> = {
  UPDATE_OFFLINE: "Tovana could not reach the update service. You can keep working and try again later.",
  UPDATE_INVALID: "The available update could not be verified and was not installed.",
  UPDATE_INSTALL_FAILED: "Tovana could not install the update. Your local workspace was not changed.",
};

export interface UpdateRelease {
  version: string;
  notes: string;
}

export interface UpdateProgress {
  downloaded: number;
  /** Bytes in all; undefined while unknown. */
  total?: number;
  /** 0 to 100; undefined while unknown. */
  percent?: number;
  complete: boolean;
}

export type UpdateEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

interface UpdateMetadata {
  rid: number;
  version: string;
  body?: string | null;
}

const DEFAULT_NOTES = "Reliability and security improvements are ready.";
const INVALID_WORDS = ["signature", "public key", "pubkey", "verify", "json", "semver", "platform"];

/** The update found by the last successful check: one per page, kept across renders. */
let pendingUpdate: number | undefined;

export async function checkForUpdate(): Promise<UpdateRelease | undefined> {
  if (pendingUpdate !== undefined) {
    const rid = pendingUpdate;
    pendingUpdate = undefined;
    // A handle that cannot be released is dropped all the same; the check goes on.
    await closeResource(rid).catch(() => undefined);
  }
  const found = await invoke<UpdateMetadata | null>("plugin:updater|check", { timeout: 15_000 });
  if (!found) return undefined;
  pendingUpdate = found.rid;
  return { version: found.version, notes: found.body?.trim() || DEFAULT_NOTES };
}

export async function installUpdate(onEvent: (event: UpdateEvent) => void): Promise<void> {
  if (pendingUpdate === undefined) throw new Error("No verified update is ready to install.");
  await invoke("plugin:updater|download_and_install", { rid: pendingUpdate, onEvent: channel(onEvent), timeout: 120_000 });
  await restartApplication();
}

/** A release that could not start and was undone, and the version that runs instead. */
export interface RollbackNotice {
  version: string;
  currentVersion: string;
}

/** The desktop program tells of a rollback once; the answer is kept for the life of the page, so
 *  the panel still shows it when it is mounted again. */
let rollbackNotice: Promise<RollbackNotice | undefined> | undefined;

export function takeRollbackNotice(): Promise<RollbackNotice | undefined> {
  rollbackNotice ??= invoke<RollbackNotice | null>("plugin:updater|rollback_notice").then(
    (notice) => notice ?? undefined,
    () => undefined,
  );
  return rollbackNotice;
}

export function restartApplication(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}

export function applyUpdateProgress(progress: UpdateProgress, event: UpdateEvent): UpdateProgress {
  if (event.event === "Started") {
    // A length of 0 says nothing about the size: it counts as unknown.
    const total = event.data?.contentLength || undefined;
    return { downloaded: 0, total, percent: total ? 0 : undefined, complete: false };
  }
  if (event.event === "Progress") {
    const downloaded = progress.downloaded + event.data.chunkLength;
    const { total } = progress;
    return { ...progress, downloaded, percent: total ? Math.min(100, Math.round((downloaded / total) * 100)) : undefined };
  }
  return { ...progress, percent: 100, complete: true };
}

/** The code and text of an updater failure: the desktop program rejects with plain texts, the
 *  pages' own routines with error objects; both are read. */
export function classifyUpdateError(failure: unknown, step: "check" | "install"): { code: UpdateErrorCode; message: string } {
  const text =
    typeof failure === "string"
      ? failure
      : failure instanceof Error
        ? failure.message
        : String((failure as { message?: unknown } | null)?.message ?? "");
  const lower = text.toLowerCase();
  const code: UpdateErrorCode = INVALID_WORDS.some((w) => lower.includes(w))
    ? "UPDATE_INVALID"
    : step === "check"
      ? "UPDATE_OFFLINE"
      : "UPDATE_INSTALL_FAILED";
  return { code, message: updateErrorMessages[code] };
}
