// What the pages ask of the desktop program, with the browser preview's stand-in for each.
import { invoke, isDesktopShell, openDialog, saveDialog } from "./bridge";
import type { LocalApiClient } from "./api/client";
import type { TelemetryEvent } from "./api/types";
import { RuntimeStartError } from "./runtime";

const BACKUP_DEFAULT_PATH = "tovana-workspace.tovana-backup";
const BACKUP_FILTER = { name: "Tovana encrypted backup", extensions: ["tovana-backup"] };

/**
 * Saves a workbook: the native save dialog and save_xlsx in the desktop program, a download in a
 * browser. Gives where it went (the chosen path, or the download's file name), or null when the
 * user cancelled the dialog; a failure is thrown to the caller.
 */
export async function saveWorkbookAs(data: Blob, fileName: string): Promise<string | null> {
  if (!isDesktopShell()) {
    const address = URL.createObjectURL(data);
    const link = document.createElement("a");
    link.href = address;
    link.download = fileName;
    link.click();
    setTimeout(() => URL.revokeObjectURL(address), 1000);
    return fileName;
  }
  const path = await saveDialog({
    defaultPath: fileName,
    filters: [{ name: "Excel workbook", extensions: ["xlsx"] }],
  });
  if (!path) return null;
  const bytes = Array.from(new Uint8Array(await data.arrayBuffer()));
  await invoke("save_xlsx", { path, bytes });
  return path;
}

/** `saveWorkbookAs` as true when saved, false when the user cancelled the dialog. */
export async function saveWorkbook(data: Blob, fileName: string): Promise<boolean> {
  return (await saveWorkbookAs(data, fileName)) !== null;
}

/** Opens a web or mail address outside the application. */
export async function openExternalUrl(address: string): Promise<void> {
  if (isDesktopShell()) {
    await invoke("plugin:opener|open_url", { url: address });
    return;
  }
  window.open(address, "_blank", "noopener,noreferrer");
}

/** Queues an analytics event; never fails and never disturbs a page. */
export async function queueTelemetryEvent(client: LocalApiClient, event: TelemetryEvent): Promise<void> {
  try {
    await client.queueTelemetry(event.name, event.properties);
  } catch {
    // analytics are best effort
  }
}

/** Where a new backup goes: a path, or undefined when the user cancelled. */
export async function chooseBackupDestination(): Promise<string | undefined> {
  if (!isDesktopShell()) return window.prompt("Backup destination path", BACKUP_DEFAULT_PATH) || undefined;
  const path = await saveDialog({ defaultPath: BACKUP_DEFAULT_PATH, filters: [BACKUP_FILTER] });
  return path || undefined;
}

/** Which backup to read: a single path, or undefined when the user cancelled. */
export async function chooseBackupSource(): Promise<string | undefined> {
  if (!isDesktopShell()) return window.prompt("Tovana backup path") || undefined;
  const chosen = await openDialog({ multiple: false, directory: false, filters: [BACKUP_FILTER] });
  return typeof chosen === "string" && chosen !== "" ? chosen : undefined;
}

/** Asks the desktop program to start the local service again. */
export async function restartLocalService(): Promise<void> {
  if (!isDesktopShell()) {
    throw new RuntimeStartError("Browser preview cannot restart the local service.", "BROWSER_PREVIEW_ONLY");
  }
  await invoke("restart_local_service");
}

/**
 * A yes/no question; resolves true only after a yes. Nothing destructive runs before it. A name
 * in it may be any length, so the question goes on one line and at most 320 characters, its
 * start and end kept (the page itself shows the name in full).
 */
export async function confirmAction(text: string): Promise<boolean> {
  const chars = Array.from(text.replace(/\s+/g, " "));
  const message = chars.length > 320 ? `${chars.slice(0, 200).join("")}…${chars.slice(-119).join("")}` : chars.join("");
  if (!isDesktopShell()) return window.confirm(message);
  return (await invoke<boolean>("plugin:dialog|confirm", { message })) === true;
}
